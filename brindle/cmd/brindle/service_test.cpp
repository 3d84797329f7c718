/*
 * Runs the service verbs against a temporary directory that plays the host's root, then checks the
 * files, commands and messages they leave. The fixture's host_ records each command line in
 * commands_ and each message in said_ instead of running or printing it. A test chooses the
 * service manager by creating the paths that Detect looks for before it calls Control; an empty
 * root means System V. The ServiceName and RunCommand tests at the end use no fixture, and the
 * latter starts real programs.
 */
#include "brindle/cmd/brindle/service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace brindle::service {
namespace {

namespace fs = std::filesystem;

// packaged keeps its default, false, and the suffix keeps the name apart from the package's
// "tvxaws". The configuration file and the logs lie in different directories, so both show up in
// ReadWritePaths. Tests that need another value change a copy.
const Definition kDef{"tvxaws-blue",
                      "Tolvexa real time server",
                      "Real-time server used in some functions of Tolvexa",
                      "tvxa",
                      "/opt/tvxa/bin/brindle",
                      "/opt/tvxa/data/redudev.conf",
                      "/opt/tvxa/bin/log"};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID and the test's name keep tests that run at the same time out of each
        // other's directory.
        root_ = fs::temp_directory_path() / ("brindle-service-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run with the same process ID may have left files, and an old unit file would
        // make install fail.
        fs::remove_all(root_);
        fs::create_directories(root_);
        host_.root = root_.string();
        // The arguments are joined with single spaces, so {"systemctl", "daemon-reload"} is
        // recorded as "systemctl daemon-reload". The default Error means success, which lets
        // Control go on to its next step.
        host_.run = [this](const std::vector<std::string>& argv) {
            std::string line;
            for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
            commands_.push_back(line);
            return Error();
        };
        host_.say = [this](const std::string& text) { said_.push_back(text); };
    }
    void TearDown() override { fs::remove_all(root_); }
    // Takes a path as the host sees it and looks below root_. A missing file reads as an empty
    // string, so the searches in it fail instead of throwing.
    std::string read(const std::string& path) {
        std::ifstream in(root_ / fs::path(path).relative_path());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path root_;
    Host host_;
    std::vector<std::string> commands_;
    std::vector<std::string> said_;
};

TEST_F(ServiceTest, SystemdInstallWritesUnitAndEnablesIt) {
    // This directory is all that Detect needs to choose systemd.
    fs::create_directories(root_ / "run/systemd/system");
    ASSERT_EQ(Detect(host_), Manager::Systemd);
    ASSERT_FALSE(Control("install", kDef, host_));
    std::string unit = read("/etc/systemd/system/tvxaws-blue.service");
    // The line end belongs to each expected text, so a longer value such as RestartSec=1200 would
    // not match.
    for (const char* line : {"Description=Tolvexa real time server\n", "ExecStart=\"/opt/tvxa/bin/brindle\"\n",
                             "User=tvxa\n", "Restart=always\n", "RestartSec=120\n", "WantedBy=multi-user.target\n",
                             "LimitNOFILE=65536\n", "NoNewPrivileges=yes\n", "ProtectSystem=full\n",
                             "ProtectHome=yes\n", "PrivateTmp=yes\n",
                             "ReadWritePaths=-\"/opt/tvxa/data\" -\"/opt/tvxa/bin/log\"\n"}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    }
    // The order counts: systemd has to reload before it can enable the new unit.
    EXPECT_EQ(commands_, (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable tvxaws-blue.service"}));
    // Only a minimum is asked for, because warnings about the account may follow and depend on the
    // machine that runs the test.
    ASSERT_GE(said_.size(), 2u);
    EXPECT_EQ(said_[0], "service manager: systemd");
    EXPECT_EQ(said_[1], "wrote /etc/systemd/system/tvxaws-blue.service");
    // The unit file from the first install is still there, and writeFile refuses to replace it.
    EXPECT_TRUE(Control("install", kDef, host_)) << "a second install must not overwrite the first";

    // Starting from empty lists, the comparisons below cover restart and uninstall alone.
    commands_.clear();
    said_.clear();
    ASSERT_FALSE(Control("restart", kDef, host_));
    fs::create_directories(root_ / "var/run");
    // Uninstall does not read the process ID; the file only has to exist to be removed and
    // reported.
    std::ofstream(root_ / "var/run/tvxaws-blue.pid") << "4242\n";
    ASSERT_FALSE(Control("uninstall", kDef, host_));
    EXPECT_FALSE(fs::exists(root_ / "etc/systemd/system/tvxaws-blue.service"));
    EXPECT_FALSE(fs::exists(root_ / "var/run/tvxaws-blue.pid"));
    // Uninstall stops the service first: its process would outlive the registration.
    EXPECT_EQ(commands_, (std::vector<std::string>{"systemctl restart tvxaws-blue.service",
                                                   "systemctl stop tvxaws-blue.service",
                                                   "systemctl disable tvxaws-blue.service", "systemctl daemon-reload"}));
    // There is no file in /run below root_, so only the one in /var/run is reported.
    EXPECT_EQ(said_, (std::vector<std::string>{"removed /etc/systemd/system/tvxaws-blue.service",
                                               "removed /var/run/tvxaws-blue.pid"}));
}

// The unit that install writes reloads like the packaged one and keeps its
// sandbox; only the paths (ExecStart, ProtectSystem, ReadWritePaths) differ.
TEST_F(ServiceTest, SystemdUnitKeepsThePackagedUnitsSandbox) {
    // The packaged unit is read from the source tree, so the test needs BRINDLE_SOURCE_DIR in its
    // environment.
    std::ifstream packaged(fs::path(std::getenv("BRINDLE_SOURCE_DIR")) / "packaging/tvxaws.service");
    ASSERT_TRUE(packaged) << "BRINDLE_SOURCE_DIR/packaging/tvxaws.service";
    std::string unit = UnitText(Manager::Systemd, kDef);
    bool inService = false;
    int compared = 0;
    for (std::string line; std::getline(packaged, line);) {
        // Each section header switches the flag, so lines of [Unit] and [Install] are not
        // compared.
        if (line.starts_with('[')) inService = line == "[Service]";
        if (!inService || line.empty() || line.starts_with('#') || line.starts_with('[')) continue;
        if (line.starts_with("ExecStart=") || line.starts_with("ProtectSystem=") ||
            line.starts_with("ReadWritePaths=")) {
            continue;
        }
        // The line ends on both sides demand a whole line: "User=tvxa" is not satisfied by
        // "User=tvxa2".
        EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line;
        ++compared;
    }
    // Without this a packaged unit with an empty or misspelt [Service] section would pass with
    // nothing compared.
    EXPECT_GT(compared, 20);
}

// Where the Debian package is installed its own unit stays in charge.
TEST_F(ServiceTest, InstallRefusesWhatTheDebianPackageManages) {
    fs::create_directories(root_ / "run/systemd/system");
    Definition packaged{"tvxaws", kDef.displayName, kDef.description, "tvxa", "/usr/bin/brindle",
                        "/etc/tvxa/redudev.conf", "/var/log/tvxa", true};
    // The same program outside the package, but under the name whose unit the package provides:
    // install has to be refused because of the name alone.
    Definition plain = kDef;
    plain.name = "tvxaws";
    fs::create_directories(root_ / "lib/systemd/system");
    // packagedService only asks whether the file exists; its text plays no part.
    std::ofstream(root_ / "lib/systemd/system/tvxaws.service") << "[Service]\n";
    struct Case {
        std::string verb;
        Definition def;
        std::string error;  // empty: allowed
    } cases[] = {
        {"install", packaged, "/usr/bin/brindle belongs to the Debian package, which provides the service tvxaws.service"},
        {"uninstall", packaged, "/usr/bin/brindle belongs to the Debian package"},
        {"install", plain, "the Debian package provides /lib/systemd/system/tvxaws.service, which a unit in "
                           "/etc/systemd/system would shadow: use systemctl enable --now tvxaws"},
        {"install", kDef, ""},  // tvxaws-blue: the package has no such unit
        {"restart", packaged, ""},
    };
    // The cases share one root. The refused ones write nothing, and the allowed install uses the
    // name tvxaws-blue, so none gets in another's way.
    for (const auto& c : cases) {
        Error err = Control(c.verb, c.def, host_);
        if (c.error.empty()) {
            EXPECT_FALSE(err) << c.verb << " " << c.def.name << ": " << err.Text();
        } else {
            // Only a part of the text is compared, since the advice on systemctl follows it.
            EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.verb << ": " << err.Text();
        }
    }
    // A refusal must come before the unit is written, not after.
    EXPECT_FALSE(fs::exists(root_ / "etc/systemd/system/tvxaws.service"));
}

TEST_F(ServiceTest, UpstartJobRunsAsTheAccountAndRespawns) {
    fs::create_directories(root_ / "etc/init");
    fs::create_directories(root_ / "sbin");
    // Detect only tests that the tool exists, so an empty file will do, together with /etc/init
    // and no systemd directory.
    std::ofstream(root_ / "sbin/initctl") << "";
    ASSERT_EQ(Detect(host_), Manager::Upstart);
    ASSERT_FALSE(Control("install", kDef, host_));
    std::string job = read("/etc/init/tvxaws-blue.conf");
    EXPECT_NE(job.find("setuid tvxa\n"), std::string::npos);
    EXPECT_NE(job.find("respawn\n"), std::string::npos);
    EXPECT_NE(job.find("exec '/opt/tvxa/bin/brindle'\n"), std::string::npos);
    EXPECT_NE(job.find("limit nofile 65536 65536\n"), std::string::npos);
    ASSERT_FALSE(Control("stop", kDef, host_));
    // Installing an upstart job runs no command, so the stop is the only one recorded.
    EXPECT_EQ(commands_, std::vector<std::string>{"initctl stop tvxaws-blue"});
}

TEST_F(ServiceTest, SysVScriptStartsAtBootInRunlevelsTwoToFive) {
    // Nothing has been created below root_, which leaves System V as the fallback.
    ASSERT_EQ(Detect(host_), Manager::SysV);
    ASSERT_FALSE(Control("install", kDef, host_));
    std::string script = read("/etc/init.d/tvxaws-blue");
    // rfind with position 0 tests the beginning only: the kernel recognises the interpreter line
    // at the very first byte and nowhere else.
    EXPECT_EQ(script.rfind("#!/bin/sh\n", 0), 0u);
    EXPECT_NE(script.find("cmd='/opt/tvxa/bin/brindle'\n"), std::string::npos);
    EXPECT_NE(script.find("user='tvxa'\n"), std::string::npos);
    EXPECT_NE(script.find("log_dir='/opt/tvxa/bin/log'\n"), std::string::npos);
    EXPECT_NE(script.find("ulimit -n 65536\n"), std::string::npos);
    // The program's own output is kept, not discarded.
    EXPECT_EQ(script.find(R"(exec "$0" >/dev/null)"), std::string::npos);
    // The paths follow the inner script as its $0 and $1 and are not pasted into its text, where
    // their own quotes would clash with those around it.
    EXPECT_NE(script.find(R"('exec "$0" >>"$1/console.log" 2>&1 & echo $!' "$cmd" "$log_dir")"), std::string::npos);
    // The mode has to be exact whatever the umask is, and init needs the execute bits.
    EXPECT_EQ(fs::status(root_ / "etc/init.d/tvxaws-blue").permissions() & fs::perms::all, fs::perms(0755));
    // One link from each group is read: S50 for starting and K02 for stopping. The target has no
    // root_ in front because it is meant for the host itself.
    EXPECT_EQ(fs::read_symlink(root_ / "etc/rc3.d/S50tvxaws-blue"), "/etc/init.d/tvxaws-blue");
    EXPECT_EQ(fs::read_symlink(root_ / "etc/rc0.d/K02tvxaws-blue"), "/etc/init.d/tvxaws-blue");
    ASSERT_FALSE(Control("start", kDef, host_));
    // Installing for System V runs no command, so this start is the first one recorded.
    EXPECT_EQ(commands_, std::vector<std::string>{"/etc/init.d/tvxaws-blue start"});
    commands_.clear();
    ASSERT_FALSE(Control("uninstall", kDef, host_));
    EXPECT_EQ(commands_, std::vector<std::string>{"/etc/init.d/tvxaws-blue stop"});
    EXPECT_FALSE(fs::exists(root_ / "etc/init.d/tvxaws-blue"));
    // is_symlink looks at the link itself. exists would follow it to /etc/init.d outside root_ and
    // could say false with the link still in place.
    EXPECT_FALSE(fs::is_symlink(root_ / "etc/rc3.d/S50tvxaws-blue"));
}

TEST_F(ServiceTest, ExecutablePathIsQuotedForTheShell) {
    Definition odd = kDef;
    odd.executable = "/opt/it's here/brindle";
    // Without the C++ escapes the script's line reads cmd='/opt/it'\''s here/brindle'. In the
    // systemd unit the apostrophe stands as it is, since only double quotes, backslashes and
    // percent signs are special there.
    EXPECT_NE(UnitText(Manager::SysV, odd).find("cmd='/opt/it'\\''s here/brindle'\n"), std::string::npos);
    EXPECT_NE(UnitText(Manager::Systemd, odd).find("ExecStart=\"/opt/it's here/brindle\"\n"), std::string::npos);
}

TEST_F(ServiceTest, InstallWarnsWhenTheAccountCannotRunTheService) {
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "log");
    std::ofstream(root_ / "data" / "redudev.conf") << "nodePort=3001\n";
    fs::permissions(root_ / "data" / "redudev.conf", fs::perms(0644));
    fs::permissions(root_ / "log", fs::perms(0755));
    // The root case expects no warning, since uid 0 may write whatever exists. An unknown account
    // gives one warning and ends the check. For nobody the warning about the configuration file
    // comes before the one about the logs.
    struct Case {
        std::string user, logDir;
        std::vector<std::string> warnings;
    } cases[] = {
        {"root", (root_ / "log").string(), {}},
        {"brindle-no-such-account", (root_ / "log").string(),
         {"the service account [brindle-no-such-account] does not exist (create it: useradd --system "
          "--no-create-home brindle-no-such-account)"}},
        // root owns both, and others may not write them.
        {"nobody", (root_ / "log" / "not-yet").string(),
         {"[nobody] cannot write " + (root_ / "data" / "redudev.conf").string() +
              " (needed when PortRange is set: chown nobody " + (root_ / "data" / "redudev.conf").string() + ")",
          "[nobody] cannot write the log directory " + (root_ / "log" / "not-yet").string() + " (chown -R nobody " +
              (root_ / "log").string() + ")"}},
    };
    // Run by another user, the files would belong to that user and root's ownership, on which the
    // last case rests, would be missing.
    if (::getuid() != 0) GTEST_SKIP() << "needs files that root owns";
    for (const auto& c : cases) {
        Definition d = kDef;
        d.userName = c.user;
        d.configFile = (root_ / "data" / "redudev.conf").string();
        // AccountWarnings knows no Host, so it gets full paths below root_. "not-yet" does not
        // exist, so the check climbs to "log", the directory that the chown advice then names.
        d.logDir = c.logDir;
        EXPECT_EQ(AccountWarnings(d), c.warnings) << c.user;
    }
}

TEST_F(ServiceTest, FailingCommandIsReported) {
    fs::create_directories(root_ / "run/systemd/system");
    // Replaces the recording runner with one that fails, to see that Control hands the runner's
    // error back unchanged.
    host_.run = [](const std::vector<std::string>&) { return Error("systemctl exited with status 5"); };
    Error err = Control("start", kDef, host_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "systemctl exited with status 5");
}

TEST(ServiceName, SuffixRule) {
    // An empty suffix is accepted and leaves "tvxaws-", because there is no character to reject.
    // With "-c x install" the verb is not in front, so the plain name stays. A slash would lead
    // out of the unit directory and is refused, as is a space.
    struct Case {
        std::vector<std::string> args;
        std::string name;
        bool ok;
    } cases[] = {
        {{"install", "blue-2"}, "tvxaws-blue-2", true},
        {{"uninstall", "a_b.c"}, "tvxaws-a_b.c", true},
        {{"install", ""}, "tvxaws-", true},
        {{"install"}, "tvxaws", true},
        {{"start", "blue"}, "tvxaws", true},
        {{"-c", "x", "install"}, "tvxaws", true},
        {{"install", "a/b"}, "", false},
        {{"install", "a b"}, "", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> notices;
        // On an error the name comes back empty, which is what the last two cases expect.
        auto [name, err] = ServiceName(c.args, notices);
        EXPECT_EQ(!err, c.ok) << c.name;
        EXPECT_EQ(name, c.name);
    }
    std::vector<std::string> notices;
    // Only the notices matter here: the first tells that a suffix was given, the second shows the
    // full name.
    ServiceName({"install", "blue"}, notices);
    EXPECT_EQ(notices, (std::vector<std::string>{"The suffix of the service name has been specified.",
                                                 "It will be registered/deleted with the service name \"tvxaws-blue\"."}));
}

TEST(RunCommand, ReportsExitStatus) {
    // These programs are really started and are found through PATH.
    EXPECT_FALSE(RunCommand({"true"}));
    EXPECT_EQ(RunCommand({"false"}).Text(), "false exited with status 1");
    // Only the presence of an error is checked: depending on the C library a missing program fails
    // in posix_spawnp itself or shows as exit status 127.
    EXPECT_TRUE(RunCommand({"/nonexistent/command"}));
}

}  // namespace
}  // namespace brindle::service
