// config_test.cpp -- gvserver's configuration: what loads, what is refused
// and with which message, the sample, and a reload that fails

#include <gtest/gtest.h>

#include "config.h"
#include "test_dir.h"

namespace {

using gvserver::ConfigError;
using gvtest::TestDir;
using gvtest::writeFile;

const char* kDaemon = "[gvserver]\ndata = \"data\"\n";
const char* kServer = "[[game_server]]\nid = \"alpha\"\nsecret_file = \"alpha.secret\"\n";
const char* kPolicy = "[policy.default]\n";

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { writeFile(dir / "alpha.secret", "0123456789abcdef0123456789abcdef\n"); }

    std::filesystem::path write(const std::string& text)
    {
        std::filesystem::path file = dir / "gvserver.toml";
        writeFile(file, text, 0644);
        return file;
    }

    // The message load() throws for this text, or "" when it loads.
    std::string refusal(const std::string& text, const gvserver::LoadOptions& options = {})
    {
        try {
            gvserver::load(write(text), options);
        } catch (const ConfigError& error) {
            return error.what();
        }
        return "";
    }

    TestDir dir;
};

struct BadConfig {
    const char* what;
    std::string text;
    int line;               // the line the message points at
    const char* key;        // the dotted key it names
    const char* why;        // a part of the reason
};

TEST_F(ConfigTest, EachBadFileIsRefusedWithItsLineAndKey)
{
    const std::string ok = std::string(kDaemon) + kServer + kPolicy;
    const BadConfig cases[] = {
        {"syntax", "[gvserver\ndata = 1\n", 1, "", "expected"},
        {"no [gvserver]", std::string(kServer) + kPolicy, 0, "", "[gvserver] is required"},
        {"unknown table", ok + "[gvservr]\nx = 1\n", 7, "gvservr", "unknown key"},
        {"unknown daemon key", std::string(kDaemon) + "lisen_port = 1\n" + kServer + kPolicy, 3,
         "gvserver.lisen_port", "unknown key"},
        {"port out of range", std::string(kDaemon) + "listen_port = 70000\n" + kServer + kPolicy, 3,
         "gvserver.listen_port", "between 1 and 65535"},
        {"port a text", std::string(kDaemon) + "listen_port = \"24306\"\n" + kServer + kPolicy, 3,
         "gvserver.listen_port", "must be an integer, not a text"},
        {"address no address", std::string(kDaemon) + "listen_address = \"localhost\"\n" + kServer + kPolicy, 3,
         "gvserver.listen_address", "IPv4 or IPv6"},
        {"open address without TLS", std::string(kDaemon) + "listen_address = \"0.0.0.0\"\n" + kServer + kPolicy, 3,
         "gvserver.listen_address", "tls_cert and tls_key are required"},
        {"cert without key", std::string(kDaemon) + "tls_cert = \"c.pem\"\n" + kServer + kPolicy, 3,
         "gvserver.tls_cert", "go together"},
        {"log level", std::string(kDaemon) + "log_level = \"loud\"\n" + kServer + kPolicy, 3,
         "gvserver.log_level", "debug, info, warning or error"},
        {"inline secret", std::string(kDaemon) + kServer + "secret = \"hunter2hunter2hunter2\"\n" + kPolicy, 6,
         "game_server[0].secret", "never written in the configuration"},
        {"missing secret file", std::string(kDaemon) + "[[game_server]]\nid = \"b\"\nsecret_file = \"none\"\n" + kPolicy,
         5, "game_server[0].secret_file", "cannot read"},
        {"no secret_file", std::string(kDaemon) + "[[game_server]]\nid = \"b\"\n" + kPolicy, 3, "game_server[0]",
         "secret_file is required"},
        {"bad id", std::string(kDaemon) + "[[game_server]]\nid = \"a b\"\nsecret_file = \"alpha.secret\"\n" + kPolicy,
         4, "game_server[0].id", "letters, digits"},
        {"id twice", ok + kServer, 8, "game_server[1].id", "configured twice"},
        {"unknown policy", std::string(kDaemon) + kServer + "policy = \"strict\"\n" + kPolicy, 6,
         "game_server[0].policy", "no [policy.strict]"},
        {"unknown server key", std::string(kDaemon) + kServer + "nmae = \"x\"\n" + kPolicy, 6,
         "game_server[0].nmae", "unknown key"},
        {"unknown policy key", ok + "required_clinet = 1016\n", 7, "policy.default.required_clinet", "unknown key"},
        {"version out of range", ok + "required_client = 0\n", 7, "policy.default.required_client",
         "between 1 and 999999"},
        {"rule kind", ok + "[[policy.default.rules]]\nname = \"r_x\"\nkind = \"between\"\n", 9,
         "policy.default.rules[0].kind", "\"in\", \"out\", \"include\" or \"exclude\""},
        {"rule low above high", ok + "[[policy.default.rules]]\nname = \"r_x\"\nkind = \"in\"\nlow = 5\nhigh = 1\n", 11,
         "policy.default.rules[0].high", "below low"},
        {"rule without high", ok + "[[policy.default.rules]]\nname = \"r_x\"\nkind = \"out\"\nlow = 5\n", 7,
         "policy.default.rules[0]", "needs low and high"},
        {"rule text with in", ok + "[[policy.default.rules]]\nname = \"r_x\"\nkind = \"in\"\nlow = 1\nhigh = 2\ntext = \"a\"\n",
         12, "policy.default.rules[0].text", "takes low and high"},
        {"rule misspelt", ok + "[[policy.default.rules]]\nname = \"r_x\"\nkind = \"in\"\nlow = 1\nhihg = 2\n", 7,
         "policy.default.rules[0]", "needs low and high"},
        {"rule extra key", ok + "[[policy.default.rules]]\nname = \"r_x\"\nkind = \"in\"\nlow = 1\nhigh = 2\nstrict = true\n",
         12, "policy.default.rules[0].strict", "unknown key"},
        {"rule name", ok + "[[policy.default.rules]]\nname = \"r x\"\nkind = \"include\"\ntext = \"a\"\n", 8,
         "policy.default.rules[0].name", "no spaces"},
        {"rule twice", ok + "[[policy.default.rules]]\nname = \"r_x\"\nkind = \"include\"\ntext = \"a\"\n"
                            "[[policy.default.rules]]\nname = \"r_x\"\nkind = \"exclude\"\ntext = \"b\"\n",
         12, "policy.default.rules[1].name", "has a rule already"},
        {"question letter", ok + "[[policy.default.questions]]\nletter = \"Z\"\n", 8,
         "policy.default.questions[0].letter", "must be one of A"},
        {"question without argument", ok + "[[policy.default.questions]]\nletter = \"A\"\n", 7,
         "policy.default.questions[0]", "needs an argument"},
        {"duration text", ok + "[policy.default.screenshots]\nmin_interval = \"5 minutes\"\n", 8,
         "policy.default.screenshots.min_interval", "a count with a unit"},
        {"duration too short", ok + "[policy.default.screenshots]\nmin_interval = 1\n", 8,
         "policy.default.screenshots.min_interval", "between 10 and"},
        {"intervals crossed", ok + "[policy.default.screenshots]\nmin_interval = \"20m\"\nmax_interval = \"10m\"\n", 9,
         "policy.default.screenshots.max_interval", "below min_interval"},
        {"sample rate", ok + "[policy.default.screenshots]\nsample_rate = 3\n", 8,
         "policy.default.screenshots.sample_rate", "1, 2 or 4"},
        {"action key", ok + "[policy.default.on_violation]\nkick_afer = 3\n", 8,
         "policy.default.on_violation.kick_afer", "unknown key"},
        {"ban without kick", ok + "[policy.default.on_finding]\nban_after_kicks = 2\n", 8,
         "policy.default.on_finding.ban_after_kicks", "kick_after is 0"},
        {"flag a text", ok + "[policy.default.on_finding]\nscreenshot = \"yes\"\n", 8,
         "policy.default.on_finding.screenshot", "true or false, not a text"},
        {"patterns", ok + "patterns = [\"a\", 3]\n", 7, "policy.default.patterns[1]", "must be a text"},
        {"empty admin", ok + "admins = [\"\"]\n", 7, "policy.default.admins[0]", "1 to 128 bytes"},
        {"budget", ok + "session_messages_per_minute = 1\n", 7, "policy.default.session_messages_per_minute",
         "between 10 and"},
        {"policy not a table", ok + "[policy]\nstrict = 1\n", 8, "policy.strict", "must be a table"},
    };
    for (const BadConfig& bad : cases) {
        SCOPED_TRACE(bad.what);
        std::string message = refusal(bad.text);
        ASSERT_FALSE(message.empty()) << "loaded";
        std::string where = (dir / "gvserver.toml").string();
        if (bad.line)
            where += ":" + std::to_string(bad.line) + ":";
        EXPECT_EQ(message.rfind(where, 0), 0u) << message;
        EXPECT_NE(message.find(bad.key), std::string::npos) << message;
        EXPECT_NE(message.find(bad.why), std::string::npos) << message;
    }
}

TEST_F(ConfigTest, SecretFilesAreForTheirOwnerOnly)
{
    const std::string text = std::string(kDaemon) + kServer + kPolicy;
    for (mode_t mode : {0640, 0604, 0660}) {
        writeFile(dir / "alpha.secret", "0123456789abcdef0123456789abcdef\n", mode);
        std::string message = refusal(text);
        EXPECT_NE(message.find("game_server[0].secret_file"), std::string::npos) << message;
        EXPECT_NE(message.find("may be read by its group or by others"), std::string::npos) << message;
        EXPECT_NE(message.find("chmod 600"), std::string::npos) << message;
        // gvctl reads the file for its paths only and never the secret.
        gvserver::LoadOptions paths_only;
        paths_only.read_secrets = false;
        EXPECT_EQ(refusal(text, paths_only), "");
    }
    writeFile(dir / "alpha.secret", "short\n", 0600);
    EXPECT_NE(refusal(text).find("16 to 1024 bytes"), std::string::npos);

    writeFile(dir / "alpha.secret", "0123456789abcdef0123456789abcdef\r\n", 0400);
    gvserver::Config config = gvserver::load(write(text));
    ASSERT_EQ(config.game_servers.size(), 1u);
    EXPECT_EQ(config.game_servers[0].secret, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(config.game_servers[0].secret_file, dir / "alpha.secret");
}

TEST_F(ConfigTest, AnOpenListenerLoadsWithTlsAndAPrivateKey)
{
    writeFile(dir / "link.crt", "certificate", 0644);
    writeFile(dir / "link.key", "key", 0644);
    const std::string text = std::string(kDaemon) +
                             "listen_address = \"::\"\ntls_cert = \"link.crt\"\ntls_key = \"link.key\"\n" + kServer +
                             kPolicy;
    EXPECT_NE(refusal(text).find("gvserver.tls_key"), std::string::npos);
    ::chmod((dir / "link.key").c_str(), 0600);
    gvserver::Config config = gvserver::load(write(text));
    EXPECT_FALSE(config.listen_loopback);
    EXPECT_EQ(config.tls_key, dir / "link.key");

    gvserver::Config loopback = gvserver::load(write(std::string(kDaemon) + "listen_address = \"127.0.0.2\"\n" +
                                                     kServer + kPolicy));
    EXPECT_TRUE(loopback.listen_loopback);
    EXPECT_EQ(loopback.listen_port, 24306);
    EXPECT_EQ(loopback.control_socket, std::filesystem::path("data/gvserver.sock"));
}

TEST_F(ConfigTest, TheSampleLoads)
{
    const std::filesystem::path sample = std::filesystem::path(GV_SERVER_CONFIG_DIR) / "gvserver.sample.toml";
    // A checkout does not keep the secret's mode: load a copy with the mode gvserver asks for.
    std::filesystem::copy_file(sample, dir / "gvserver.sample.toml");
    std::filesystem::copy_file(std::filesystem::path(GV_SERVER_CONFIG_DIR) / "demo.secret", dir / "demo.secret");
    ::chmod((dir / "demo.secret").c_str(), 0600);
    gvserver::LoadOptions options;
    options.data_override = dir / "state";
    gvserver::Config config = gvserver::load(dir / "gvserver.sample.toml", options);

    EXPECT_EQ(config.data_dir, dir / "state");
    EXPECT_EQ(config.control_socket, dir / "state" / "gvserver.sock");
    EXPECT_TRUE(config.listen_loopback);
    EXPECT_EQ(config.listen_port, 24306);
    ASSERT_EQ(config.game_servers.size(), 1u);
    EXPECT_EQ(config.game_servers[0].id, "demo");
    EXPECT_FALSE(config.game_servers[0].secret.empty());

    gvserver::PolicyPtr policy = config.policyFor("demo");
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->name, "default");
    ASSERT_EQ(policy->rules.size(), 2u);
    EXPECT_EQ(policy->rules[0].name, "inp_mousesens");
    EXPECT_EQ(policy->rules[0].kind, "in");
    EXPECT_EQ(policy->rules[0].low, 50);
    EXPECT_EQ(policy->rules[0].high, 300);
    EXPECT_EQ(policy->rules[1].name, "cl_predict");
    ASSERT_EQ(policy->questions.size(), 1u);
    EXPECT_EQ(policy->questions[0].letter, 'A');
    EXPECT_EQ(policy->screenshots.min_interval, std::chrono::minutes(5));
    EXPECT_EQ(policy->screenshots.max_interval, std::chrono::minutes(15));
    EXPECT_EQ(policy->on_violation.kick_after, 3);
    EXPECT_EQ(policy->on_violation.kick_window, std::chrono::minutes(10));
    EXPECT_EQ(policy->on_violation.ban_after_kicks, 2);
    EXPECT_EQ(policy->on_violation.ban_minutes, 60u);
    EXPECT_EQ(policy->on_finding.kick_after, 1);
    EXPECT_EQ(policy->kick_vote_threshold, 3);
    EXPECT_EQ(policy->vote_window, std::chrono::minutes(2));
    EXPECT_EQ(config.policyFor("nobody"), nullptr);
}

TEST_F(ConfigTest, AReloadThatFailsKeepsTheOldConfiguration)
{
    const std::string first = std::string(kDaemon) + kServer + kPolicy + "required_client = 1016\n";
    std::filesystem::path file = write(first);
    gvserver::ConfigHolder holder(file, {});
    std::shared_ptr<const gvserver::Config> before = holder.current();

    write(std::string(kDaemon) + kServer + kPolicy + "required_client = \"new\"\n");
    std::string error;
    EXPECT_FALSE(holder.reload(&error));
    EXPECT_NE(error.find("policy.default.required_client"), std::string::npos) << error;
    EXPECT_EQ(holder.current(), before);
    EXPECT_EQ(holder.current()->policyFor("alpha")->required_client, 1016);

    write(std::string(kDaemon) + kServer + kPolicy + "required_client = 1017\n");
    EXPECT_TRUE(holder.reload(&error));
    EXPECT_EQ(holder.current()->policyFor("alpha")->required_client, 1017);
    // What a session took before the reload stays as it was.
    EXPECT_EQ(before->policyFor("alpha")->required_client, 1016);
}

} // namespace
