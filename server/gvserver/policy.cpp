// policy.cpp -- one [policy.<name>] table of the configuration into a Policy
//
// The keys are the field names of policy.h; sub-tables hold the parts that
// are records of their own (rules, questions, screenshots, on_violation,
// on_finding). Every value is checked against what the module and the
// session can carry, so a policy that loads is one a session can play.

#include <algorithm>
#include <set>

#include "config.h"
#include "gvlink/link_proto.h"

namespace gvserver {

namespace {

using detail::TableReader;
using std::chrono::seconds;

// 604800 seconds, the upper bound for the screenshot intervals and the kick window.
constexpr seconds kWeek{7 * 86400};

// The kind decides which keys are allowed: "in" and "out" take a range, "include" and "exclude" a
// text. A key of the other group is an error rather than ignored, so a mistaken rule does not
// load.
RulePolicy readRule(TableReader& table)
{
    RulePolicy rule;
    rule.name = table.text("name", "", 63, true);
    if (rule.name.empty() || std::any_of(rule.name.begin(), rule.name.end(),
                                         [](unsigned char c) { return c <= ' ' || c == '"' || c == ';'; }))
        table.fail("name", "a console variable's name has no spaces, quotes or ';'");
    rule.kind = table.text("kind", "", 16, true);
    if (rule.kind == "in" || rule.kind == "out") {
        // Presence is tested before reading, because the fallback of 0 would otherwise pass for a
        // bound somebody had set.
        if (!table.has("low") || !table.has("high"))
            table.fail("", "a rule of kind \"" + rule.kind + "\" needs low and high");
        if (table.has("text"))
            table.fail("text", "a rule of kind \"" + rule.kind + "\" takes low and high, not text");
        rule.low = table.number("low", 0);
        rule.high = table.number("high", 0);
        // Equal bounds are allowed and leave a range of a single value.
        if (rule.low > rule.high)
            table.fail("high", "is below low");
    } else if (rule.kind == "include" || rule.kind == "exclude") {
        if (table.has("low") || table.has("high"))
            table.fail(table.has("low") ? "low" : "high", "a rule of kind \"" + rule.kind + "\" takes text, not low and high");
        rule.text = table.text("text", "", 255, true);
        if (rule.text.empty())
            table.fail("text", "must not be empty");
    } else {
        table.fail("kind", "must be \"in\", \"out\", \"include\" or \"exclude\", not \"" + rule.kind + "\"");
    }
    // Comes last, once the keys of the table have been asked for; a new key must be read above it.
    table.finish();
    return rule;
}

QuestionPolicy readQuestion(TableReader& table)
{
    // The letters a question may have; one added here needs its place in the message below too.
    static const std::string letters = "AEFGHIQ";
    QuestionPolicy question;
    std::string letter = table.text("letter", "", 1, true);
    if (letter.size() != 1 || letters.find(letter[0]) == std::string::npos)
        table.fail("letter", "must be one of A (value), E (bindings), F (name search), G (user variables), "
                             "H (changed variables), I (registered names), Q (identity)");
    question.letter = letter[0];
    question.argument = table.text("argument", "", 255);
    // Only A and F require an argument; for the other letters it may stay empty.
    if ((question.letter == 'A' || question.letter == 'F') && question.argument.empty())
        table.fail("", std::string("a question '") + question.letter + "' needs an argument");
    table.finish();
    return question;
}

ScreenshotPolicy readScreenshots(TableReader& table)
{
    ScreenshotPolicy shots;
    // Read before max_interval, whose fallback depends on it: if only min_interval is set, and
    // above the default maximum, the maximum rises to match it instead of failing the check below.
    shots.min_interval = table.duration("min_interval", shots.min_interval, seconds(10), kWeek);
    shots.max_interval = table.duration("max_interval", std::max(shots.max_interval, shots.min_interval),
                                        seconds(10), kWeek);
    if (shots.max_interval < shots.min_interval)
        table.fail("max_interval", "is below min_interval");
    shots.sample_rate = static_cast<int>(table.integer("sample_rate", shots.sample_rate, 1, 4));
    // The range check lets 1 to 4 through, so 3 has to be refused separately.
    if (shots.sample_rate == 3)
        table.fail("sample_rate", "must be 1, 2 or 4");
    shots.max_upload_bytes = static_cast<uint32_t>(
        table.integer("max_upload_bytes", shots.max_upload_bytes, 1024, 64 << 20));
    table.finish();
    return shots;
}

// Serves both on_violation and on_finding. Each field's own default is passed as the fallback, so
// the defaults stay in the ActionPolicy type and are not repeated here.
ActionPolicy readAction(TableReader& table)
{
    ActionPolicy action;
    action.record_only = table.boolean("record_only", action.record_only);
    // Texts are limited to GVL_MAX_TEXT, the protocol's own limit.
    action.say = table.text("say", action.say, GVL_MAX_TEXT);
    action.kick_after = static_cast<int>(table.integer("kick_after", action.kick_after, 0, 1000));
    action.kick_window = table.duration("kick_window", action.kick_window, seconds(1), kWeek);
    action.kick_reason = table.text("kick_reason", action.kick_reason, GVL_MAX_TEXT);
    action.ban_after_kicks = static_cast<int>(table.integer("ban_after_kicks", action.ban_after_kicks, 0, 1000));
    // The ban window may be 52 weeks, longer than the kick window, since it counts kicks rather
    // than single events.
    action.ban_window = table.duration("ban_window", action.ban_window, seconds(1), kWeek * 52);
    // Ten years at most; 0 is for good.
    action.ban_minutes = static_cast<uint32_t>(table.integer("ban_minutes", action.ban_minutes, 0, 10 * 525960));
    action.ban_reason = table.text("ban_reason", action.ban_reason, GVL_MAX_TEXT);
    action.screenshot = table.boolean("screenshot", action.screenshot);
    // Bans count kicks, so with kick_after at 0 the ban threshold could not be reached.
    if (action.ban_after_kicks > 0 && action.kick_after == 0)
        table.fail("ban_after_kicks", "bans follow kicks, but kick_after is 0 (never kick)");
    table.finish();
    return action;
}

} // namespace

Policy readPolicy(TableReader& table, const std::string& name)
{
    Policy policy;
    policy.name = name;
    policy.required_client = static_cast<int32_t>(table.integer("required_client", policy.required_client, 1, 999999));
    // 0 is accepted here, while required_client starts at 1.
    policy.required_agent = static_cast<int32_t>(table.integer("required_agent", policy.required_agent, 0, 999999));

    std::set<std::string> rule_names;
    for (auto& rule_table : table.tables("rules")) {
        policy.rules.push_back(readRule(*rule_table));
        // insert() reports whether the name was new, so the second rule for a variable fails, and
        // on its own table. Names are compared exactly, case included.
        if (!rule_names.insert(policy.rules.back().name).second)
            rule_table->fail("name", "\"" + policy.rules.back().name + "\" has a rule already in this policy");
    }
    // Unlike rules, questions may repeat, since the same letter can be asked with different
    // arguments.
    for (auto& question : table.tables("questions"))
        policy.questions.push_back(readQuestion(*question));
    policy.patterns = table.texts("patterns", 255);
    policy.screenshots = readScreenshots(*table.table("screenshots"));
    policy.on_violation = readAction(*table.table("on_violation"));
    policy.on_finding = readAction(*table.table("on_finding"));
    policy.kick_vote_threshold = static_cast<int>(table.integer("kick_vote_threshold", policy.kick_vote_threshold, 0, 64));
    policy.vote_window = table.duration("vote_window", policy.vote_window, seconds(10), seconds(86400));
    policy.admins = table.texts("admins", 128);
    policy.session_bytes_per_minute = static_cast<uint32_t>(
        table.integer("session_bytes_per_minute", policy.session_bytes_per_minute, 16 << 10, 256 << 20));
    policy.session_messages_per_minute = static_cast<uint32_t>(
        table.integer("session_messages_per_minute", policy.session_messages_per_minute, 10, 1000000));
    // Finishes the policy's own table after its sub-tables; each reader above has already finished
    // its own.
    table.finish();
    return policy;
}

} // namespace gvserver
