// A throwaway apt and dpkg root for tests: its own dpkg database, apt
// configuration, lists, archive cache and two local archives (a plain one and
// a security one), reached through APT_CONFIG and DPKG_ADMINDIR so that the
// machine's own /var/lib/dpkg and /etc/apt are never read or written.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/Apt/Apt.h"
#include "base/Exec.h"
#include "tests/support/Testing.h"

namespace TestSupport {

// The archives, built once per test program with dpkg-deb and
// dpkg-scanpackages and shared by every root (read-only):
//   main      knew 1.0, kold 1.0, kbar 1:2.0-1 and 1:2.30-1 ("Debian:12.5/stable")
//   security  kold 2.0 ("Debian-Security:12/stable-security")
//   and the agent's package kestova-pos-agent, 1.0 in main and 2.0 in security
class AptRoot {
  public:
    // A fresh root with an empty dpkg database; runs "apt-get update" once.
    // Throws when a tool fails.
    AptRoot();

    const std::string& Path() const { return dir_.Path(); }
    std::string Join(const std::string& rel) const { return dir_.Join(rel); }
    std::string ArchivesDir() const { return Join("var/cache/apt/archives"); }

    // Environment entries that point apt and dpkg at this root.
    std::vector<std::string> Env() const;
    // Exec::Run with Env() (and `extra`) added.
    Exec::Runner Runner(std::vector<std::string> extra = {}) const;
    // /bin/sh -c script under Env().
    Exec::Output Sh(const std::string& script) const;
    // An apt client whose commands and files are this root's, over the
    // given service-manager client.
    Apt::Client Client(std::shared_ptr<Systemd::Client> systemd = nullptr) const;
    // The version dpkg has installed, "" for none.
    std::string Installed(const std::string& name) const;

  private:
    TempDir dir_;
};

}  // namespace TestSupport
