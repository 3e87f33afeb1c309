/*
 * Builds a private apt and dpkg root on disk and runs the real tools against it. The first root
 * made in a process also builds two package archives, which later roots share. The constructor
 * lays out directories, writes an apt.conf that keeps apt inside the root, lists the archives as
 * sources, adds a dpkg wrapper and ends with apt-get update, so a finished object has its package
 * lists loaded. From then on commands take their environment from Env(): Sh() and Installed() pass
 * it directly, and Runner() adds it to what Client() runs. Setup failures throw, while Sh() leaves
 * its result for the caller to check.
 */
#include "tests/apt/AptRoot.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/Fsync.h"

namespace TestSupport {
namespace fs = std::filesystem;

namespace {

void must(const Exec::Output& out, const std::string& what) {
    // The tool's output joins the message because an exit error alone does not say what apt or
    // dpkg-deb objected to.
    if (out.error)
        throw std::runtime_error(what + ": " + out.error.Text() + "\n" + out.out + out.err);
}

void writeFile(const std::string& path, const std::string& data) {
    // Callers name deep paths such as build/knew_1.0/DEBIAN/control without making the directories
    // first.
    fs::create_directories(fs::path(path).parent_path());
    if (auto err = File::WriteAtomic(path, data, {.mode = 0644, .flushDir = false}))
        throw std::runtime_error(err.Text());
}

// apt prints a candidate's source as label:version/suite, so "Debian", "stable" and "12.5" come
// back as "Debian:12.5/stable". Both archives share the Origin field, so the label and suite are
// what tell security from main.
std::string releaseFile(const std::string& label, const std::string& suite,
                        const std::string& version) {
    return "Origin: Debian\nLabel: " + label + "\nSuite: " + suite + "\nVersion: " + version +
           "\nCodename: bookworm\nArchitectures: amd64 all\nComponents: main\n"
           "Description: test archive\n";
}

struct DebPackage {
    std::string name;
    std::string version;
    std::string archive;
};

void buildArchives(const TempDir* d) {
    // Each name serves one case: knew has a single version and can never be upgraded, kold finds
    // its newer version only in security, and kbar is upgraded within main, with an epoch and with
    // 2.30 above 2.0 because dpkg compares digit runs as numbers.
    const DebPackage packages[] = {
        {"knew", "1.0", "main"},
        {"kold", "1.0", "main"},
        {"kold", "2.0", "security"},
        {"kbar", "1:2.0-1", "main"},
        {"kbar", "1:2.30-1", "main"},
        // The agent's own package, for the self-update.
        {"kestova-pos-agent", "1.0", "main"},
        {"kestova-pos-agent", "2.0", "security"},
    };
    for (const auto& p : packages) {
        // The version is part of the directory name so that two versions of one package do not
        // overwrite each other's control file.
        std::string tree = d->Join("build/" + p.name + "_" + p.version);
        writeFile(tree + "/usr/share/" + p.name + "/version", p.version + "\n");
        writeFile(tree + "/DEBIAN/control",
                  "Package: " + p.name + "\nVersion: " + p.version +
                      "\nArchitecture: amd64\n"
                      "Maintainer: Kestova Tests <tests@kestova.invalid>\n"
                      "Description: test package\n");
        fs::create_directories(d->Join(p.archive));
        // Given a directory as target, dpkg-deb names the file itself from package, version and
        // architecture. --root-owner-group records root as owner of the contents whoever runs the
        // build.
        must(Exec::Run(Context::Background(), {.argv = {"dpkg-deb", "--root-owner-group", "-Zgzip",
                                                        "--build", tree, d->Join(p.archive)}}),
             "dpkg-deb " + p.name);
    }
    for (const char* archive : {"main", "security"}) {
        // --multiversion keeps both kbar versions in the index; without it only the newest is
        // listed and kbar=1:2.0-1 could not be installed. Scanning "." from inside the archive
        // makes the file names relative to it, which the flat "Suites: ./" source needs.
        auto scan = Exec::Run(Context::Background(),
                              {.argv = {"dpkg-scanpackages", "--multiversion", ".", "/dev/null"},
                               .captureStderr = false,
                               .dir = d->Join(archive)});
        must(scan, "dpkg-scanpackages");
        writeFile(d->Join(std::string(archive) + "/Packages"), scan.out);
    }
    writeFile(d->Join("main/Release"), releaseFile("Debian", "stable", "12.5"));
    writeFile(d->Join("security/Release"), releaseFile("Debian-Security", "stable-security", "12"));
}

// Built on first use, removed when the test program ends.
const TempDir& archives() {
    static const TempDir dir("kestova-aptarchives");
    // Statics are initialised in order, so the directory exists before it is filled. If
    // buildArchives throws, built stays uninitialised and the next call runs it again in the same
    // directory.
    static const bool built = (buildArchives(&dir), true);
    (void)built;
    return dir;
}

}  // namespace

AptRoot::AptRoot() : dir_("kestova-aptroot") {
    const std::string r = Path();
    const TempDir& a = archives();
    for (const char* d :
         {"etc/apt/sources.list.d", "etc/apt/apt.conf.d", "etc/apt/preferences.d",
          "etc/apt/trusted.gpg.d", "var/lib/dpkg/updates", "var/lib/dpkg/info",
          "var/lib/dpkg/triggers", "var/lib/apt/lists/partial", "var/lib/apt/periodic",
          "var/cache/apt/archives/partial", "var/log/apt", "run"})
        fs::create_directories(Join(d));
    // An empty status file is a valid database with no packages, whereas apt treats a missing one
    // as an error.
    writeFile(Join("var/lib/dpkg/status"), "");
    writeFile(Join("var/lib/dpkg/available"), "");
    // apt reads the APT_CONFIG file before the apt.conf.d directory, so the Dir settings here move
    // that lookup into the root too. The sandbox user is root because apt would otherwise fetch as
    // an unprivileged user, who may have no access to the temporary directory.
    writeFile(Join("etc/apt/apt.conf"), "Dir \"" + r +
                                            "/\";\n"
                                            "Dir::State \"" +
                                            r +
                                            "/var/lib/apt/\";\n"
                                            "Dir::State::status \"" +
                                            r +
                                            "/var/lib/dpkg/status\";\n"
                                            "Dir::Cache \"" +
                                            r +
                                            "/var/cache/apt/\";\n"
                                            "Dir::Etc \"" +
                                            r +
                                            "/etc/apt/\";\n"
                                            "Dir::Log \"" +
                                            r +
                                            "/var/log/apt/\";\n"
                                            "APT::Architecture \"amd64\";\n"
                                            "APT::Architectures { \"amd64\"; };\n"
                                            "Acquire::Languages \"none\";\n"
                                            "APT::Sandbox::User \"root\";\n"
                                            "DPkg::Options { \"--root=" +
                                            r + "\"; \"--admindir=" + r +
                                            "/var/lib/dpkg\"; \"--log=" + r +
                                            "/var/log/dpkg.log\"; };\n");
    // The copy: method puts packages into the root's archive cache, where file: would use them in
    // place. Trusted: yes is needed because the archives are unsigned.
    writeFile(Join("etc/apt/sources.list.d/test.sources"),
              "Types: deb\nURIs: copy:" + a.Join("main") +
                  "/\nSuites: ./\nTrusted: yes\n\n"
                  "Types: deb\nURIs: copy:" +
                  a.Join("security") + "/\nSuites: ./\nTrusted: yes\n");
    // apt hands its own dpkg calls the root through DPkg::Options; a script
    // that calls dpkg itself (the transaction's "dpkg --configure -a") finds
    // this stand-in first on PATH, so it neither logs to the machine's
    // dpkg.log nor runs maintainer scripts against /.
    writeFile(Join("bin/dpkg"), "#!/bin/sh\nexec /usr/bin/dpkg --root='" + r + "' --admindir='" +
                                    r + "/var/lib/dpkg' --log='" + r +
                                    "/var/log/dpkg.log' \"$@\"\n");
    // writeFile creates the script as 0644, and a PATH search passes over files that cannot be
    // executed, so without these bits the machine's dpkg would run instead.
    fs::permissions(Join("bin/dpkg"), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
    // This has to come last, as it reads the configuration and sources written above.
    must(Sh("apt-get update"), "apt-get update");
}

std::vector<std::string> AptRoot::Env() const {
    const char* path = std::getenv("PATH");
    // dpkg-query does not read apt.conf, so it needs DPKG_ADMINDIR. An unset or empty PATH gets a
    // default list, since a trailing colon would add the current directory to the search.
    return {"APT_CONFIG=" + Join("etc/apt/apt.conf"), "DPKG_ADMINDIR=" + Join("var/lib/dpkg"),
            "PATH=" + Join("bin") + ":" + (path && *path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")};
}

Exec::Runner AptRoot::Runner(std::vector<std::string> extra) const {
    std::vector<std::string> env = Env();
    env.insert(env.end(), extra.begin(), extra.end());
    // The environment is captured by value, so the runner does not refer to this object, but the
    // directory on disk must still exist when it runs. Entries go in the order root, extra, then
    // the command's own.
    return [env](const Context& ctx, const Exec::Command& cmd) {
        Exec::Command c = cmd;
        std::vector<std::string> merged = env;
        merged.insert(merged.end(), cmd.env.begin(), cmd.env.end());
        c.env = std::move(merged);
        return Exec::Run(ctx, c);
    };
}

Exec::Output AptRoot::Sh(const std::string& script) const {
    return Exec::Run(Context::Background(),
                     {.argv = {"/bin/sh", "-c", script}, .env = Env(), .mergeOutput = true});
}

Apt::Client AptRoot::Client(std::shared_ptr<Systemd::Client> systemd) const {
    return Apt::Client({
        .runner = Runner(),
        .systemd = std::move(systemd),
        .sourcesPath = Join("etc/apt/sources.list.d/kestova.sources"),
        .rebootPath = Join("run/reboot-required"),
        .progressPath = Join("run/kestova-pre-enroll-upgrade.status"),
        .archivesDir = ArchivesDir(),
        .refreshStampPath = Join("var/lib/apt/periodic/kestova-update-success-stamp"),
        .systemRefreshStampPath = Join("var/lib/apt/periodic/update-success-stamp"),
        .bootUpdateRunDir = Join("run/kestova-boot-update"),
        .bootUpdateDataDir = Join("var/lib/kestova-boot-update"),
        .policyRcPath = Join("usr/sbin/policy-rc.d"),
        .dpkgLockPaths = {Join("var/lib/dpkg/lock-frontend"), Join("var/lib/dpkg/lock")},
    });
}

// Only the exact state "install ok installed" counts: "install ok installed 1:2.0-1" gives
// "1:2.0-1", while a removed package with leftover configuration gives "". A failed query also
// gives "".
std::string AptRoot::Installed(const std::string& name) const {
    auto out = Exec::Run(Context::Background(),
                         {.argv = {"dpkg-query", "-W", "-f=${Status} ${Version}", "--", name},
                          .env = Env(),
                          .captureStderr = false});
    if (out.error) return "";
    const std::string prefix = "install ok installed ";
    return out.out.rfind(prefix, 0) == 0 ? out.out.substr(prefix.size()) : "";
}

}  // namespace TestSupport
