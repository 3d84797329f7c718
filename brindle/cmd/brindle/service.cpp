#include "brindle/cmd/brindle/service.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

extern char** environ;

namespace brindle::service {
namespace fs = std::filesystem;
namespace {

fs::path under(const Host& host, const std::string& path) {
    return fs::path(host.root) / fs::path(path).relative_path();
}

// A path inside double quotes as systemd reads it.
std::string systemdQuote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '%') out.push_back('%');
        out.push_back(c);
    }
    return out + "\"";
}

// A word inside single quotes as sh reads it.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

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
        "User={user}\n"
        "Restart=always\n"
        "RestartSec=120\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        fmt::arg("description", d.description), fmt::arg("display", d.displayName), fmt::arg("exe", d.executable),
        fmt::arg("quoted", systemdQuote(d.executable)), fmt::arg("user", d.userName));
}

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
        "umask 022\n"
        "\n"
        "exec {exe}\n",
        fmt::arg("display", d.displayName), fmt::arg("description", d.description), fmt::arg("user", d.userName),
        fmt::arg("exe", shellQuote(d.executable)));
}

std::string sysvScript(const Definition& d) {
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
            su -s /bin/sh "$user" -c 'exec "$0" >/dev/null 2>&1 & echo $!' "$cmd" > "$pid_file"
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
        fmt::arg("exe", shellQuote(d.executable)), fmt::arg("user", shellQuote(d.userName)));
}

Error writeFile(const fs::path& path, const std::string& text, fs::perms perms) {
    std::error_code ec;
    if (fs::exists(path, ec)) return Error(fmt::format("{} already exists", path.string()));
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return Error(fmt::format("cannot write {}", path.string()));
    fs::permissions(path, perms, fs::perm_options::replace, ec);
    if (ec) return Error(fmt::format("cannot set permissions of {}: {}", path.string(), ec.message()));
    return {};
}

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
    const std::pair<const char*, const char*> links[] = {{"2", "S50"}, {"3", "S50"}, {"4", "S50"}, {"5", "S50"},
                                                         {"0", "K02"}, {"1", "K02"}, {"6", "K02"}};
    for (auto [level, prefix] : links) {
        fs::path dir = under(host, fmt::format("/etc/rc{}.d", level));
        fs::path link = dir / (prefix + d.name);
        std::error_code ec;
        if (create) {
            fs::create_directories(dir, ec);
            fs::create_symlink("/etc/init.d/" + d.name, link, ec);
        } else {
            fs::remove(link, ec);
        }
        if (ec) return Error(fmt::format("{}: {}", link.string(), ec.message()));
    }
    return {};
}

Error run(const Host& host, std::vector<std::string> argv) { return host.run ? host.run(argv) : RunCommand(argv); }

Error systemdControl(const std::string& verb, const Definition& d, const Host& host) {
    std::string unit = d.name + ".service";
    if (verb == "install") {
        if (auto err = writeFile(under(host, UnitPath(Manager::Systemd, d)), systemdUnit(d), fs::perms(0644))) {
            return err;
        }
        if (auto err = run(host, {"systemctl", "daemon-reload"})) return err;
        return run(host, {"systemctl", "enable", unit});
    }
    if (verb == "uninstall") {
        if (auto err = run(host, {"systemctl", "disable", unit})) return err;
        if (auto err = removeFile(under(host, UnitPath(Manager::Systemd, d)))) return err;
        return run(host, {"systemctl", "daemon-reload"});
    }
    return run(host, {"systemctl", verb, unit});
}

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
        if (auto err = sysvLinks(host, d, false)) return err;
        return removeFile(script);
    }
    return run(host, {UnitPath(Manager::SysV, d), verb});
}

}  // namespace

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
    if (args.size() < 2 || (args[0] != "install" && args[0] != "uninstall")) return {name, {}};
    notices.push_back("The suffix of the service name has been specified.");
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

Error Control(const std::string& verb, const Definition& def, const Host& host) {
    if (!IsVerb(verb)) return Error(fmt::format("unknown action \"{}\"", verb));
    switch (Detect(host)) {
        case Manager::Systemd: return systemdControl(verb, def, host);
        case Manager::Upstart: return upstartControl(verb, def, host);
        default: return sysvControl(verb, def, host);
    }
}

Error RunCommand(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) return Error(fmt::format("{}: {}", argv[0], std::strerror(rc)), rc);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error(fmt::format("{}: {}", argv[0], std::strerror(errno)), errno);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return Error(fmt::format("{} exited with status {}", argv[0], WEXITSTATUS(status)));
    return Error(fmt::format("{} ended by signal {}", argv[0], WTERMSIG(status)));
}

}  // namespace brindle::service
