/*
 * Registers a program with the host's service manager and controls it. Control checks the verb,
 * lets packagedService refuse what the Debian package manages, asks Detect which manager runs and
 * hands over to the matching control function, which writes or removes the unit and runs the
 * manager's commands. Files that install and uninstall touch are placed below Host::root by
 * under(), while commands and link targets keep the bare host path. An Error tests true when it
 * holds a failure, and the first one ends an operation without undoing its earlier steps.
 */
#include "brindle/cmd/brindle/service.hpp"

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

// POSIX leaves this declaration to the program; RunCommand passes it on so that the child gets the
// parent's environment.
extern char** environ;

namespace brindle::service {
namespace fs = std::filesystem;
namespace {

// relative_path() drops the leading slash, because joining an absolute path would discard the
// root: "/etc/init" under "/tmp/r" must become "/tmp/r/etc/init", not "/etc/init".
fs::path under(const Host& host, const std::string& path) {
    return fs::path(host.root) / fs::path(path).relative_path();
}

// A path inside double quotes as systemd reads it.
std::string systemdQuote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        // systemd expands % specifiers inside quotes too, so a literal percent sign is doubled:
        // a"b%c comes out as "a\"b%%c".
        if (c == '%') out.push_back('%');
        out.push_back(c);
    }
    return out + "\"";
}

// A word inside single quotes as sh reads it.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so the word is closed, a backslashed quote
        // is added and the word is opened again: it's becomes 'it'\''s'.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

// The service writes its logs and rewrites its configuration file; "-" lets it
// start while a directory does not exist yet.
std::string readWritePaths(const Definition& d) {
    std::string paths;
    // The configuration file counts by its directory: "/opt/tvxa/data/redudev.conf" gives
    // "/opt/tvxa/data". A bare file name has an empty parent, which the check below skips, as it
    // does an empty logDir.
    for (const auto& p : {fs::path(d.configFile).parent_path().string(), d.logDir}) {
        if (!p.empty()) paths += " -" + systemdQuote(p);
    }
    // Each entry begins with a space, so substr(1) drops the one in front. With no entry at all
    // the result is empty and the unit gets no such line.
    return paths.empty() ? "" : "ReadWritePaths=" + paths.substr(1) + "\n";
}

// What the server can live without, as in the Debian package's unit: it listens
// on ports from 1024 up, calls out over HTTP(S) and to Redis, starts no programs
// and needs no privilege. ProtectSystem stays "full" here: a log directory under
// the installation directory may not exist yet, and the server creates it.
constexpr const char* kSandbox =
    "NoNewPrivileges=yes\n"
    "CapabilityBoundingSet=\n"
    "AmbientCapabilities=\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "PrivateMounts=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "RemoveIPC=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged @resources @mount @obsolete\n"
    "SystemCallErrorNumber=EPERM\n";

// After= gives only the order and Wants= pulls the target in, so both are needed.
// StartLimitIntervalSec=0 turns the start rate limit off: with Restart=always systemd keeps
// trying, 120 seconds apart, however often the program exits. The writable and sandbox parts bring
// their own line ends, which is why none follows them in the template.
std::string systemdUnit(const Definition& d) {
    return fmt::format(
        "# {description}\n"
        "[Unit]\n"
        "Description={display}\n"
        "ConditionFileIsExecutable={exe}\n"
        "After=network-online.target\n"
        "Wants=network-online.target\n"
        "StartLimitIntervalSec=0\n"
        "\n"
        "[Service]\n"
        "ExecStart={quoted}\n"
        "ExecReload=/bin/kill -HUP $MAINPID\n"
        "User={user}\n"
        "Restart=always\n"
        "RestartSec=120\n"
        "LimitNOFILE={files}\n"
        "ProtectSystem=full\n"
        "{writable}"
        "{sandbox}"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        fmt::arg("description", d.description), fmt::arg("display", d.displayName), fmt::arg("exe", d.executable),
        fmt::arg("quoted", systemdQuote(d.executable)), fmt::arg("user", d.userName),
        fmt::arg("files", kOpenFilesLimit), fmt::arg("writable", readWritePaths(d)), fmt::arg("sandbox", kSandbox));
}

// Upstart gives up after 10 restarts within 5 seconds, unlike the systemd unit, which keeps
// trying. The limit stanza takes a soft and a hard value, hence the number twice. Quotes in an
// exec line make upstart hand it to a shell, so the path is quoted for sh. Starting at boot comes
// from the "start on" line; there is no separate enable step.
std::string upstartJob(const Definition& d) {
    return fmt::format(
        "# {display}\n"
        "description \"{description}\"\n"
        "\n"
        "start on filesystem or runlevel [2345]\n"
        "stop on runlevel [!2345]\n"
        "\n"
        "setuid {user}\n"
        "respawn\n"
        "respawn limit 10 5\n"
        "limit nofile {files} {files}\n"
        "umask 022\n"
        "\n"
        "exec {exe}\n",
        fmt::arg("display", d.displayName), fmt::arg("description", d.description), fmt::arg("user", d.userName),
        fmt::arg("files", kOpenFilesLimit), fmt::arg("exe", shellQuote(d.executable)));
}

// The start branch has su run a small script as the account, with the program and the log
// directory as its $0 and $1, so that spaces in them do no harm. Its exec replaces the background
// subshell, so the number echoed from $! is the program's own process ID, which the outer shell
// stores in the pid file. kill -0 sends no signal and just tests that the process exists; stop
// polls with it for about ten seconds. The name is inserted unquoted and relies on the few
// characters that ServiceName admits.
std::string sysvScript(const Definition& d) {
    // The script is a fmt template: a literal brace has to be doubled, as in is_running() {{, or
    // fmt takes it for a placeholder.
    return fmt::format(
        R"SH(#!/bin/sh
# {display}
### BEGIN INIT INFO
# Provides:          {name}
# Required-Start:    $local_fs $network $remote_fs
# Required-Stop:     $local_fs $network $remote_fs
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: {display}
# Description:       {description}
### END INIT INFO

cmd={exe}
user={user}
name={name}
log_dir={logDir}
pid_file="/var/run/$name.pid"

is_running() {{
    [ -f "$pid_file" ] && kill -0 "$(cat "$pid_file")" 2>/dev/null
}}

case "$1" in
    start)
        if is_running; then
            echo "Already started"
        else
            echo "Starting $name"
            ulimit -n {files}
            # What the program prints (start-up errors above all) stays in its log directory.
            mkdir -p "$log_dir" && chown "$user" "$log_dir"
            su -s /bin/sh "$user" -c 'exec "$0" >>"$1/console.log" 2>&1 & echo $!' "$cmd" "$log_dir" > "$pid_file"
            if ! is_running; then
                echo "Unable to start $name"
                exit 1
            fi
        fi
        ;;
    stop)
        if is_running; then
            echo "Stopping $name"
            kill "$(cat "$pid_file")"
            for i in 1 2 3 4 5 6 7 8 9 10; do
                is_running || break
                sleep 1
            done
            if is_running; then
                echo "Not stopped"
                exit 1
            fi
            rm -f "$pid_file"
        else
            echo "Not running"
        fi
        ;;
    restart)
        $0 stop
        $0 start
        ;;
    status)
        if is_running; then
            echo "Running"
        else
            echo "Stopped"
            exit 1
        fi
        ;;
    *)
        echo "Usage: $0 {{start|stop|restart|status}}"
        exit 1
        ;;
esac
exit 0
)SH",
        fmt::arg("display", d.displayName), fmt::arg("name", d.name), fmt::arg("description", d.description),
        fmt::arg("exe", shellQuote(d.executable)), fmt::arg("user", shellQuote(d.userName)),
        fmt::arg("logDir", shellQuote(d.logDir.empty() ? "/var/log/" + d.name : d.logDir)),
        fmt::arg("files", kOpenFilesLimit));
}

Error writeFile(const fs::path& path, const std::string& text, fs::perms perms) {
    std::error_code ec;
    // An existing file is left as it is, so a second install fails here, before any manager
    // command runs, and local changes to the unit survive.
    if (fs::exists(path, ec)) return Error(fmt::format("{} already exists", path.string()));
    // The result is not looked at here: if the directory could not be made, the stream fails to
    // open and the check after close() reports it.
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk shows up in the stream's state before it is
    // tested.
    out.close();
    if (!out) return Error(fmt::format("cannot write {}", path.string()));
    // replace sets exactly these bits, whatever the umask left on the new file.
    fs::permissions(path, perms, fs::perm_options::replace, ec);
    if (ec) return Error(fmt::format("cannot set permissions of {}: {}", path.string(), ec.message()));
    return {};
}

// fs::remove returns false both for a missing file and for a failure; only the failure sets ec,
// which tells the two messages apart.
Error removeFile(const fs::path& path) {
    std::error_code ec;
    if (!fs::remove(path, ec)) {
        if (ec) return Error(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
        return Error(fmt::format("{} is not installed", path.string()));
    }
    return {};
}

// System V runlevel links: started in 2 to 5, stopped in 0, 1 and 6.
Error sysvLinks(const Host& host, const Definition& d, bool create) {
    // On entering a runlevel init runs the S links with "start" and the K links with "stop", in
    // the order of their numbers. For tvxaws-blue, runlevel 3 gets /etc/rc3.d/S50tvxaws-blue and
    // runlevel 0 gets /etc/rc0.d/K02tvxaws-blue.
    const std::pair<const char*, const char*> links[] = {{"2", "S50"}, {"3", "S50"}, {"4", "S50"}, {"5", "S50"},
                                                         {"0", "K02"}, {"1", "K02"}, {"6", "K02"}};
    for (auto [level, prefix] : links) {
        fs::path dir = under(host, fmt::format("/etc/rc{}.d", level));
        fs::path link = dir / (prefix + d.name);
        std::error_code ec;
        if (create) {
            fs::create_directories(dir, ec);
            // The target leaves out host.root, since the link is to be followed on the host
            // itself. A link that is already there makes this fail, and install ends with that
            // error.
            fs::create_symlink("/etc/init.d/" + d.name, link, ec);
        } else {
            // This removes the link and not the script it points to. A missing link sets no error,
            // so a partly linked service can still be uninstalled.
            fs::remove(link, ec);
        }
        if (ec) return Error(fmt::format("{}: {}", link.string(), ec.message()));
    }
    return {};
}

// Without a runner in Host, its default, the command is really run on this machine; a dry run has
// to set one.
Error run(const Host& host, std::vector<std::string> argv) { return host.run ? host.run(argv) : RunCommand(argv); }

Error systemdControl(const std::string& verb, const Definition& d, const Host& host) {
    std::string unit = d.name + ".service";
    if (verb == "install") {
        if (auto err = writeFile(under(host, UnitPath(Manager::Systemd, d)), systemdUnit(d), fs::perms(0644))) {
            return err;
        }
        // systemd must read the new unit file before it is asked to enable it. Enabling covers the
        // next boot; install does not start the service.
        if (auto err = run(host, {"systemctl", "daemon-reload"})) return err;
        return run(host, {"systemctl", "enable", unit});
    }
    if (verb == "uninstall") {
        // disable needs the unit file, so it comes before the removal. The reload at the end makes
        // systemd drop the removed unit.
        if (auto err = run(host, {"systemctl", "disable", unit})) return err;
        if (auto err = removeFile(under(host, UnitPath(Manager::Systemd, d)))) return err;
        return run(host, {"systemctl", "daemon-reload"});
    }
    // start, stop and restart are systemctl's own words, and Control has already turned away
    // anything that IsVerb does not know.
    return run(host, {"systemctl", verb, unit});
}

// Upstart watches /etc/init itself, so neither installing nor removing a job calls for a reload
// command.
Error upstartControl(const std::string& verb, const Definition& d, const Host& host) {
    if (verb == "install") return writeFile(under(host, UnitPath(Manager::Upstart, d)), upstartJob(d), fs::perms(0644));
    if (verb == "uninstall") return removeFile(under(host, UnitPath(Manager::Upstart, d)));
    return run(host, {"initctl", verb, d.name});
}

Error sysvControl(const std::string& verb, const Definition& d, const Host& host) {
    fs::path script = under(host, UnitPath(Manager::SysV, d));
    if (verb == "install") {
        if (auto err = writeFile(script, sysvScript(d), fs::perms(0755))) return err;
        return sysvLinks(host, d, true);
    }
    if (verb == "uninstall") {
        // The links go first, so that a failure on the way does not leave links pointing to a
        // script that is gone.
        if (auto err = sysvLinks(host, d, false)) return err;
        return removeFile(script);
    }
    // The script is run by its bare host path, although its file was written below host.root.
    return run(host, {UnitPath(Manager::SysV, d), verb});
}

}  // namespace

// systemd is tested first and so wins on a host that also has upstart's files. Upstart needs both
// its tool and its job directory; anything else counts as System V. The error code overloads
// return false on failure, so a path that cannot be examined counts as absent.
Manager Detect(const Host& host) {
    std::error_code ec;
    if (fs::is_directory(under(host, "/run/systemd/system"), ec)) return Manager::Systemd;
    if (fs::exists(under(host, "/sbin/initctl"), ec) && fs::is_directory(under(host, "/etc/init"), ec)) {
        return Manager::Upstart;
    }
    return Manager::SysV;
}

const char* ManagerName(Manager m) {
    switch (m) {
        case Manager::Systemd: return "systemd";
        case Manager::Upstart: return "upstart";
        default: return "System V init";
    }
}

// This is the path as the host sees it. Callers wrap it in under() to touch the file and use it
// bare in messages and commands.
std::string UnitPath(Manager m, const Definition& d) {
    switch (m) {
        case Manager::Systemd: return "/etc/systemd/system/" + d.name + ".service";
        case Manager::Upstart: return "/etc/init/" + d.name + ".conf";
        default: return "/etc/init.d/" + d.name;
    }
}

std::string UnitText(Manager m, const Definition& d) {
    switch (m) {
        case Manager::Systemd: return systemdUnit(d);
        case Manager::Upstart: return upstartJob(d);
        default: return sysvScript(d);
    }
}

Result<std::string> ServiceName(const std::vector<std::string>& args, std::vector<std::string>& notices) {
    std::string name = "tvxaws";
    // The verb has to come first: "install blue" gives a suffix, while "start blue" and "-c x
    // install" keep the plain name. Arguments after the second are ignored.
    if (args.size() < 2 || (args[0] != "install" && args[0] != "uninstall")) return {name, {}};
    notices.push_back("The suffix of the service name has been specified.");
    // isalnum is undefined for negative values, which a plain char may hold for bytes above 127,
    // hence unsigned char. An empty suffix passes the loop and gives "tvxaws-".
    for (unsigned char c : args[1]) {
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) {
            return {{}, Error("Only alphanumeric characters, \"-\", \".\" and \"_\" can be used as suffixes for "
                              "service names.")};
        }
    }
    name += "-" + args[1];
    notices.push_back(fmt::format("It will be registered/deleted with the service name \"{}\".", name));
    return {name, {}};
}

bool IsVerb(const std::string& w) {
    return w == "install" || w == "uninstall" || w == "start" || w == "stop" || w == "restart";
}

namespace {

void say(const Host& host, const std::string& text) {
    // Calling an empty std::function throws, so without a receiver the text is dropped.
    if (host.say) host.say(text);
}

// Uninstalling a running service would leave its process behind: stop it first.
// It may well not be running, so a failure here is no reason to stop.
void stopBeforeRemoval(Manager m, const Definition& d, const Host& host) {
    switch (m) {
        case Manager::Systemd: (void)run(host, {"systemctl", "stop", d.name + ".service"}); break;
        case Manager::Upstart: (void)run(host, {"initctl", "stop", d.name}); break;
        default:
            // Only the script knows how to stop a System V service, so without it there is nothing
            // to run.
            if (fs::exists(under(host, UnitPath(m, d)))) (void)run(host, {UnitPath(m, d), "stop"});
    }
}

// On many hosts /var/run is a link to /run; the second round then finds nothing and the removal is
// told once. A missing file and a failed removal are both passed over in silence.
void removePidFile(const Definition& d, const Host& host) {
    for (const char* dir : {"/var/run/", "/run/"}) {
        std::error_code ec;
        if (fs::remove(under(host, dir + d.name + ".pid"), ec)) say(host, "removed " + std::string(dir) + d.name + ".pid");
    }
}

void reportInstall(Manager m, const Definition& d, const Host& host) {
    say(host, fmt::format("service manager: {}", ManagerName(m)));
    say(host, "wrote " + UnitPath(m, d));
    if (m == Manager::SysV) say(host, fmt::format("linked /etc/rc[2-5].d/S50{0} and /etc/rc[016].d/K02{0}", d.name));
    // Warnings come after the work is done and do not change the result: Control still returns
    // success.
    for (const auto& w : AccountWarnings(d)) say(host, "warning: " + w);
}

// Whether the account (uid and groups) may write the file or directory, from its mode bits.
bool mayWrite(const fs::path& path, uid_t uid, const std::vector<gid_t>& groups) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (uid == 0) return true;
    if (st.st_uid == uid) return st.st_mode & S_IWUSR;
    if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) return st.st_mode & S_IWGRP;
    return st.st_mode & S_IWOTH;
}

}  // namespace

// The paths in the definition are examined as they stand, not below a Host root, and against the
// accounts of this machine.
std::vector<std::string> AccountWarnings(const Definition& d) {
    std::vector<std::string> out;
    // The strings in pw point into this buffer, so it has to live as long as pw is used.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // An unknown name returns 0 with found left null, so both have to be tested. Without a uid
    // there is nothing more to check.
    if (getpwnam_r(d.userName.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        out.push_back(fmt::format("the service account [{}] does not exist (create it: useradd --system "
                                  "--no-create-home {})",
                                  d.userName, d.userName));
        return out;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // count goes in as the capacity and comes back as the number of groups. With more than 64 the
    // call fails and count holds the number needed; keeping it would make resize() pad the list
    // with zeros, and 0 is root's group. Such an account is judged by its primary group alone.
    if (getgrouplist(d.userName.c_str(), pw.pw_gid, groups.data(), &count) < 0) count = 0;
    groups.resize(static_cast<size_t>(count));
    // The primary group is added in either case; appearing twice makes no difference to the search
    // in mayWrite.
    groups.push_back(pw.pw_gid);

    std::error_code ec;
    // A configuration file that does not exist gives no warning.
    if (!d.configFile.empty() && fs::exists(d.configFile, ec) && !mayWrite(d.configFile, pw.pw_uid, groups)) {
        out.push_back(fmt::format("[{}] cannot write {} (needed when PortRange is set: chown {} {})", d.userName,
                                  d.configFile, d.userName, d.configFile));
    }
    if (!d.logDir.empty()) {
        // A log directory that does not exist yet is created by the service in its parent.
        fs::path dir = d.logDir;
        // Climbs to the nearest directory that exists: for "/var/log/a/b" with only /var/log
        // present it stops at "/var/log". The last two conditions end the loop at a relative name
        // without a parent and at "/", which is its own parent.
        while (!dir.empty() && !fs::exists(dir, ec) && dir.has_parent_path() && dir.parent_path() != dir) {
            dir = dir.parent_path();
        }
        if (!mayWrite(dir, pw.pw_uid, groups)) {
            out.push_back(fmt::format("[{}] cannot write the log directory {} (chown -R {} {})", d.userName,
                                      d.logDir, d.userName, dir.string()));
        }
    }
    return out;
}

namespace {

// start, stop and restart pass for the packaged program too. The unit directories are searched
// whatever manager Detect would name, as this runs before it.
Error packagedService(const std::string& verb, const Definition& d, const Host& host) {
    if (verb != "install" && verb != "uninstall") return {};
    const std::string advice = fmt::format("use systemctl enable --now {0} (systemctl edit {0} to change it) or "
                                           "systemctl disable --now {0}",
                                           d.name);
    if (d.packaged) {
        return Error(fmt::format("{} belongs to the Debian package, which provides the service {}.service: {}",
                                 d.executable, d.name, advice));
    }
    // An operator's own unit may be removed even where the package provides one of the same name.
    if (verb == "uninstall") return {};
    for (const char* dir : kPackagedUnitDirs) {
        std::error_code ec;
        if (fs::exists(under(host, dir + d.name + ".service"), ec)) {
            return Error(fmt::format("the Debian package provides {}{}.service, which a unit in /etc/systemd/system "
                                     "would shadow: {}",
                                     dir, d.name, advice));
        }
    }
    return {};
}

}  // namespace

Error Control(const std::string& verb, const Definition& def, const Host& host) {
    if (!IsVerb(verb)) return Error(fmt::format("unknown action \"{}\"", verb));
    // This comes before anything is touched: a refused uninstall must not have stopped the service
    // already.
    if (auto err = packagedService(verb, def, host)) return err;
    Manager m = Detect(host);
    if (verb == "uninstall") stopBeforeRemoval(m, def, host);
    Error err;
    switch (m) {
        case Manager::Systemd: err = systemdControl(verb, def, host); break;
        case Manager::Upstart: err = upstartControl(verb, def, host); break;
        default: err = sysvControl(verb, def, host);
    }
    // What follows reports success, so it is reached only when the manager's part went through.
    if (err) return err;
    if (verb == "install") reportInstall(m, def, host);
    if (verb == "uninstall") {
        say(host, "removed " + UnitPath(m, def));
        removePidFile(def, host);
    }
    return {};
}

// argv must hold at least the program's name, which is also used in the error texts.
Error RunCommand(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // posix_spawnp takes char* for historical reasons and does not change the strings. The
    // pointers borrow from argv, which outlives the call; the list must end with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    // posix_spawnp returns the error number itself and does not report through errno.
    if (rc != 0) return Error(fmt::format("{}: {}", argv[0], std::strerror(rc)), rc);
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR tries again; giving up
    // would leave the child unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error(fmt::format("{}: {}", argv[0], std::strerror(errno)), errno);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return Error(fmt::format("{} exited with status {}", argv[0], WEXITSTATUS(status)));
    // Without WUNTRACED waitpid reports only children that have ended, so one that did not exit
    // was killed by a signal.
    return Error(fmt::format("{} ended by signal {}", argv[0], WTERMSIG(status)));
}

}  // namespace brindle::service
