/*
 * Checks command-line parsing, the paths and URLs derived at start-up, and the warnings about
 * ignored or incomplete settings. Most tests walk a table of cases and print the input of a
 * failing row. The configuration store is global, so tests that use it set the keys they depend on
 * before each call. No server is started and no logger is opened.
 */
#include <gtest/gtest.h>

#include "brindle/internal/execution/configCheck.hpp"
#include "brindle/internal/execution/execution.hpp"
#include "brindle/internal/execution/options.hpp"
#include "brindle/pkg/config/config.hpp"

namespace brindle::execution {
namespace {

// Each row gives the arguments and the expected result, with "/d.conf" standing as the default
// path. The rows cover both dash forms, "=" values, the "--" separator, a lone "-", and an option
// after a positional argument, which is no longer parsed as one.
TEST(Options, ParsesLikeTheCommandLineSummarySays) {
    struct Case {
        std::vector<std::string> args;
        ParseOutcome outcome;
        bool version;
        std::string config;
        std::vector<std::string> positional;
    } cases[] = {
        {{}, ParseOutcome::Ok, false, "/d.conf", {}},
        {{"-v"}, ParseOutcome::Ok, true, "/d.conf", {}},
        {{"--v=false"}, ParseOutcome::Ok, false, "/d.conf", {}},
        {{"-c", "/x.conf", "debug"}, ParseOutcome::Ok, false, "/x.conf", {"debug"}},
        {{"-c=/y.conf"}, ParseOutcome::Ok, false, "/y.conf", {}},
        {{"debug", "-v"}, ParseOutcome::Ok, false, "/d.conf", {"debug", "-v"}},
        {{"--", "-v"}, ParseOutcome::Ok, false, "/d.conf", {"-v"}},
        {{"-", "x"}, ParseOutcome::Ok, false, "/d.conf", {"-", "x"}},
        {{"-c"}, ParseOutcome::Error, false, "", {}},
        {{"-x"}, ParseOutcome::Error, false, "", {}},
        {{"-v=maybe"}, ParseOutcome::Error, false, "", {}},
        {{"-h"}, ParseOutcome::Help, false, "", {}},
        {{"-help"}, ParseOutcome::Help, false, "", {}},
    };
    for (const auto& c : cases) {
        ParseResult r = ParseOptions(c.args, "/d.conf");
        // The label is only the first argument, so rows that begin alike, such as the two with
        // "-c", share it.
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        ASSERT_EQ(r.outcome, c.outcome) << label;
        // Options are meaningful only for an Ok outcome; the parser returns empty ones otherwise.
        if (c.outcome != ParseOutcome::Ok) continue;
        EXPECT_EQ(r.options.version, c.version) << label;
        EXPECT_EQ(r.options.configPath, c.config) << label;
        EXPECT_EQ(r.options.positional, c.positional) << label;
    }
    EXPECT_EQ(ParseOptions({"-x"}, "/d.conf").message, "flag provided but not defined: -x");
    EXPECT_EQ(ParseOptions({"-c"}, "/d.conf").message, "flag needs an argument: -c");
    // -u names the account whose access -t checks; the service's own by default.
    EXPECT_EQ(ParseOptions({"-t"}, "/d.conf").options.account, "tvxa");
    // The value of -u is consumed as its argument, and parsing goes on to "debug", the first
    // positional one.
    EXPECT_EQ(ParseOptions({"-t", "-u", "nobody", "debug"}, "/d.conf").options.account, "nobody");
    EXPECT_EQ(ParseOptions({"-u=www-data", "-t"}, "/d.conf").options.account, "www-data");
    EXPECT_EQ(ParseOptions({"-t", "-u"}, "/d.conf").message, "flag needs an argument: -u");
}

// Covers a URL with a directory, one without any slash, and an explicit vodeCGIURL that must
// survive. The LogDir checks after the loop show a relative value being joined and an absolute one
// being kept.
TEST(StartUp, DerivedValues) {
    struct Case {
        std::string webhook, vode, want;
    } cases[] = {
        {"http://localhost/cgi-bin/tvxa/zvmtgrwebhook.cgi", "", "http://localhost/cgi-bin/tvxa/tvxarsvwr.cgi"},
        {"nowhere", "", "tvxarsvwr.cgi"},
        {"http://h/a/b.cgi", "http://other/x.cgi", "http://other/x.cgi"},
    };
    for (const auto& c : cases) {
        // Clears what an earlier row stored, as DeriveVodeCGIURL writes its result into the same
        // key it tests for emptiness.
        config::ResetForTest();
        config::Set("nodeWebhookURL", c.webhook);
        config::Set("vodeCGIURL", c.vode);
        DeriveVodeCGIURL();
        EXPECT_EQ(config::Get("vodeCGIURL"), c.want) << c.webhook;
    }
    config::Set("LogDir", "log");
    AdjustLogDirectory("/opt/tvxa/bin");
    EXPECT_EQ(config::Get("LogDir"), "/opt/tvxa/bin/log");
    config::Set("LogDir", "/var/log/tvxa");
    AdjustLogDirectory("/opt/tvxa/bin");
    EXPECT_EQ(config::Get("LogDir"), "/var/log/tvxa");
}

// The packaged program (in /usr/bin) keeps Debian's layout without -c; a build
// installed elsewhere finds its files beside its directory.
TEST(StartUp, DefaultPathsFollowTheExecutablesPlace) {
    // logDir is the result for the default "log" and logDirFromRelative the one for "sub". The two
    // differ in kind for the packaged program, where "log" adds no subdirectory. "/usr/local/bin"
    // is there to show that only the exact system directories count.
    struct Case {
        std::string executable, config, logDir, logDirFromRelative;
    } cases[] = {
        {"/usr/bin/brindle", "/etc/tvxa/redudev.conf", "/var/log/tvxa", "/var/log/tvxa/sub"},
        {"/usr/sbin/brindle", "/etc/tvxa/redudev.conf", "/var/log/tvxa", "/var/log/tvxa/sub"},
        {"/opt/tvxa/bin/brindle", "/opt/tvxa/data/redudev.conf", "/opt/tvxa/bin/log", "/opt/tvxa/bin/sub"},
        {"/usr/local/bin/brindle", "/usr/local/data/redudev.conf", "/usr/local/bin/log", "/usr/local/bin/sub"},
    };
    for (const auto& c : cases) {
        const std::string dir = c.executable.substr(0, c.executable.rfind('/'));
        EXPECT_EQ(DefaultConfigPath(c.executable), c.config) << c.executable;
        // The file does not exist, so LogDirOf falls back to "log" and must agree with what
        // AdjustLogDirectory stores below.
        EXPECT_EQ(LogDirOf("/nonexistent/redudev.conf", c.executable), c.logDir) << c.executable;
        config::Set("LogDir", "log");
        AdjustLogDirectory(dir);
        EXPECT_EQ(config::Get("LogDir"), c.logDir) << c.executable;
        config::Set("LogDir", "sub");
        AdjustLogDirectory(dir);
        EXPECT_EQ(config::Get("LogDir"), c.logDirFromRelative) << c.executable;
        // An absolute directory stays the same wherever the executable lies.
        config::Set("LogDir", "/srv/log");
        AdjustLogDirectory(dir);
        EXPECT_EQ(config::Get("LogDir"), "/srv/log") << c.executable;
    }
}

// The empty rows are lines that must pass in silence: valid keys, comments, a line with a leading
// blank, and one without a separator. The others expect exactly one warning, with a suggestion
// when a known key is close in spelling. The last row shows a control character in a key printed
// as "?".
TEST(StartUp, IgnoredLinesOfTheFileGetOneWarningEach) {
    struct Case {
        std::string line;
        std::string warning;  // empty: none
    } cases[] = {
        {"nodePort=3001", ""},
        {"# nodeport=1", ""},
        {" nodeport=1", ""},
        {"a line without separator", ""},
        {"iceServerSharedSecret=s", ""},
        {"nodeport=3001", "redudev.conf line 1: unknown key [nodeport] is ignored (did you mean [nodePort]?)"},
        {"LogDIR=/x", "redudev.conf line 1: unknown key [LogDIR] is ignored (did you mean [LogDir]?)"},
        {"nodeSSLCrt=/c.pem", "redudev.conf line 1: unknown key [nodeSSLCrt] is ignored (did you mean [nodeSSLCert]?)"},
        {"colour=blue", "redudev.conf line 1: unknown key [colour] is ignored"},
        {"nodePort = 1",
         "redudev.conf line 1: blanks around \"=\" after [nodePort]: the line is ignored (write nodePort=value)"},
        {"nodePort =1",
         "redudev.conf line 1: blanks around \"=\" after [nodePort]: the line is ignored (write nodePort=value)"},
        {"nodePort= 1",
         "redudev.conf line 1: blanks around \"=\" after [nodePort]: the line is ignored (write nodePort=value)"},
        {"bad\x01key=1", "redudev.conf line 1: unknown key [bad?key] is ignored"},
    };
    for (const auto& c : cases) {
        // The appended "\r\n" also checks that Windows line endings do not end up in the value or
        // the message.
        auto warnings = FileWarnings(c.line + "\r\n");
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
            << c.line;
    }
    // Line numbers count every line, comments and blanks included.
    EXPECT_EQ(FileWarnings("# c\n\nnodePort=1\nnodeprot=2\n"),
              std::vector<std::string>{"redudev.conf line 4: unknown key [nodeprot] is ignored (did you mean [nodePort]?)"});
}

// Only one of the pair being set earns a warning; both or neither is silent.
TEST(StartUp, ACertificateWithoutItsKeyIsNamed) {
    struct Case {
        std::string cert, key, warning;
    } cases[] = {
        {"", "", ""},
        {"/c.pem", "/k.pem", ""},
        {"/c.pem", "", "nodeSSLCert is set without nodeSSLKey: serving plain HTTP and WebSocket, not TLS"},
        {"", "/k.pem", "nodeSSLKey is set without nodeSSLCert: serving plain HTTP and WebSocket, not TLS"},
    };
    for (const auto& c : cases) {
        // Resets the store so that settings left by other tests cannot add warnings to the exact
        // list compared below.
        config::ResetForTest();
        config::Set("nodeSSLCert", c.cert);
        config::Set("nodeSSLKey", c.key);
        EXPECT_EQ(SettingWarnings(), c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    }
}

}  // namespace
}  // namespace brindle::execution
