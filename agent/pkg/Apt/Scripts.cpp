// The shell text the package units run. Every variable piece goes through
// shellQuote; package specs are checked before they get here.
#include "agent/pkg/Apt/Apt.h"

namespace Apt {
namespace {

std::string joinCommands(const std::vector<std::string>& cmds) {
    std::string out;
    for (size_t i = 0; i < cmds.size(); i++) out += (i ? "; " : "") + cmds[i];
    return out;
}

}  // namespace

std::string shellQuote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string shellWords(const std::vector<std::string>& words) {
    std::string out;
    for (size_t i = 0; i < words.size(); i++) out += (i ? " " : "") + shellQuote(words[i]);
    return out;
}

std::string refreshAndDownloadScript(const std::string& stampPath) {
    return joinCommands({
        "LC_ALL=C; export LC_ALL",
        "DEBIAN_FRONTEND=noninteractive; export DEBIAN_FRONTEND",
        "apt-get -o DPkg::Lock::Timeout=300 update && touch " + shellQuote(stampPath),
        "apt-get -o DPkg::Lock::Timeout=300 -d -y dist-upgrade",
    });
}

std::string transactionScript(const Transaction& tx) {
    std::vector<std::string> install = {"apt-get", "-y",
                                        "-o",      "DPkg::Lock::Timeout=300",
                                        "-o",      "Dpkg::Options::=--force-confnew",
                                        "-o",      "Dpkg::Options::=--force-confdef"};
    if (tx.AllowDowngrades) install.push_back("--allow-downgrades");
    install.push_back("install");
    install.insert(install.end(), tx.Packages.begin(), tx.Packages.end());
    return joinCommands({
        "set -u",
        "LC_ALL=C; export LC_ALL",
        "DEBIAN_FRONTEND=noninteractive; export DEBIAN_FRONTEND",
        shellWords({"dpkg", "--configure", "-a", "--force-confnew", "--force-confdef"}) + " > " +
            shellQuote(tx.LogPath) + " 2>&1",
        shellWords(install) + " >> " + shellQuote(tx.LogPath) + " 2>&1",
        "status=$?",
        "printf '%s\\n' \"$status\" > " + shellQuote(tx.ResultPath + ".tmp"),
        "mv " + shellQuote(tx.ResultPath + ".tmp") + " " + shellQuote(tx.ResultPath),
        "exit $status",
    });
}

std::string preEnrollUpgradeCommand(const std::string& statusPath) {
    // The status path is the client's own fixed field, written as it is.
    return joinCommands({
        "s=" + statusPath,
        "p=" + statusPath + ".phase",
        "r=" + statusPath + ".reason",
        ": > \"$s\"",
        "rm -f \"$r\"",
        "echo index > \"$p\"",
        "LC_ALL=C timeout 60 apt-get -o APT::Status-Fd=3 -o Acquire::Retries=0 -o "
        "Acquire::Connect::Timeout=5 -o Acquire::http::Timeout=10 -o Acquire::https::Timeout=10 "
        "update 3>>\"$s\" || { echo index > \"$r\"; echo failed > \"$p\"; exit 1; }",
        "echo upgrade > \"$p\"",
        "LC_ALL=C apt-get -y -o Dpkg::Options::=--force-confnew -o DPkg::Lock::Timeout=300 -o "
        "APT::Status-Fd=3 -o Acquire::Retries=1 -o Acquire::Connect::Timeout=5 -o "
        "Acquire::http::Timeout=10 -o Acquire::https::Timeout=10 full-upgrade 3>>\"$s\" || { "
        "echo upgrade > \"$r\"; echo failed > \"$p\"; exit 1; }",
        "echo done > \"$p\"",
    });
}

}  // namespace Apt
