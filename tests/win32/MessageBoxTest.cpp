// Message boxes through the alert log and recorded answers: buttons, default
// slots and result codes of every box type, the languages of the titles, the
// conversion of the texts and the fatal unknown type.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Win32/MessageBox.h"
#include "platform/alerts/Windows.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/sandbox.h"

using suite_test::ChildOutcome;
using suite_test::RunInChild;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The system region comes from the locale; the other locale variables must not win over LANG.
Env Region(const std::string& lang, const std::string& logPath, const std::string& answers = "") {
    return {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", lang},
            {"MACPLATFORM_ALERT_LOG", logPath}, {"MACPLATFORM_ALERT_ANSWERS", answers}};
}

// Collects only lines that end in a newline: "a\nb" yields just "a", so a log record whose end was
// never written is missing from the counts asserted below.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    // The condition sets end, which the body uses as the cut and the step as the new start.
    // "a\n\nb\n" gives "a", a blank line and "b".
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// Pastes its arguments in as they are, without escaping. Callers must pass title and message in
// their JSON form and buttons as a list with its own quotes and commas.
std::string LogLine(const std::string& title, const std::string& message, const std::string& buttons) {
    return "{\"title\":\"" + title + "\",\"message\":\"" + message + "\",\"buttons\":[" + buttons + "]}";
}

// One row is shown four times in a run, and results is indexed by the turn, so the answers 1, 2, 3
// and 9 belong to results[0] to results[3].
struct BoxCase {
    UINT type;
    const char* buttons;  // as logged
    // In a box with two buttons the answer 3 names no button either, so the third and fourth
    // entries agree in those rows.
    int results[4];       // answered 1, 2, 3, and with a number naming no button (the default)
};

// The rows fix how the default slot is chosen. OK/Cancel keeps OK as its default even with
// MB_DEFBUTTON2. A slot the box does not have falls back to the first button, so MB_YESNO with
// MB_DEFBUTTON3 gives IDYES. Both bits at once mean the second button.
const BoxCase kBoxCases[] = {
    {MB_OK, "\"OK\"", {IDOK, IDOK, IDOK, IDOK}},
    {MB_OKCANCEL, "\"OK\",\"Cancel\"", {IDOK, IDCANCEL, IDOK, IDOK}},
    {MB_OKCANCEL | MB_DEFBUTTON2, "\"OK\",\"Cancel\"", {IDOK, IDCANCEL, IDOK, IDOK}},
    {MB_ABORTRETRYIGNORE, "\"Abort\",\"Retry\",\"Ignore\"", {IDABORT, IDRETRY, IDIGNORE, IDABORT}},
    {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, "\"Abort\",\"Retry\",\"Ignore\"", {IDABORT, IDRETRY, IDIGNORE, IDRETRY}},
    {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, "\"Abort\",\"Retry\",\"Ignore\"", {IDABORT, IDRETRY, IDIGNORE, IDIGNORE}},
    {MB_YESNOCANCEL, "\"Yes\",\"No\",\"Cancel\"", {IDYES, IDNO, IDCANCEL, IDYES}},
    {MB_YESNOCANCEL | MB_DEFBUTTON3, "\"Yes\",\"No\",\"Cancel\"", {IDYES, IDNO, IDCANCEL, IDCANCEL}},
    {MB_YESNOCANCEL | MB_DEFBUTTON2 | MB_DEFBUTTON3, "\"Yes\",\"No\",\"Cancel\"", {IDYES, IDNO, IDCANCEL, IDNO}},
    {MB_YESNO | MB_ICONQUESTION, "\"Yes\",\"No\"", {IDYES, IDNO, IDYES, IDYES}},
    {MB_YESNO | MB_DEFBUTTON2, "\"Yes\",\"No\"", {IDYES, IDNO, IDNO, IDNO}},
    {MB_YESNO | MB_DEFBUTTON3, "\"Yes\",\"No\"", {IDYES, IDNO, IDYES, IDYES}},
    {MB_RETRYCANCEL | MB_ICONSTOP, "\"Retry\",\"Cancel\"", {IDRETRY, IDCANCEL, IDRETRY, IDRETRY}},
    {MB_RETRYCANCEL | MB_DEFBUTTON2, "\"Retry\",\"Cancel\"", {IDRETRY, IDCANCEL, IDCANCEL, IDCANCEL}},
};

TEST(MessageBox, CaptionIsTheMainMessage) {
    std::string logPath = suite_test::ProcessSandbox().Path("boxes.jsonl");
    // The lambda runs in the child process, where a failed gtest expectation would not reach the
    // parent. Each call therefore has its own exit code, and a status of 2, 3 or 4 names the box
    // that went wrong.
    ChildOutcome child = RunInChild([] {
        if (MessageBox(0, "Out of Memory", "", MB_ICONEXCLAMATION) != IDOK) _exit(2);
        if (MessageBox(0, "first line\nsecond line", "Fatal Error", MB_ICONSTOP) != IDOK) _exit(3);
        if (MessageBox(0, nullptr, nullptr, 0) != IDOK) _exit(4);
    }, {{"MACPLATFORM_ALERT_LOG", logPath}});
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(suite_test::ReadFile(logPath),
              "{\"title\":\"Out of Memory\",\"message\":\"\",\"buttons\":[\"OK\"]}\n"
              "{\"title\":\"Fatal Error\",\"message\":\"first line\\nsecond line\",\"buttons\":[\"OK\"]}\n"
              "{\"title\":\"\",\"message\":\"\",\"buttons\":[\"OK\"]}\n");
    // The log escapes the newline to stay one JSON line per box, while the child's standard error
    // must carry the text with a real line break.
    EXPECT_NE(child.err.find("first line\nsecond line\n"), std::string::npos);
}

TEST(MessageBox, EveryTypeGivesItsResultByButton) {
    std::string logPath = suite_test::ProcessSandbox().Path("types.jsonl");
    std::string answers;
    // Queues four answers per row in one list, "1,2,3,9,1,2,3,9" for two rows. Each box takes the
    // next answer, so the loops in the child must run over rows and answers in this same order.
    for (size_t i = 0; i < std::size(kBoxCases); ++i) answers += i ? ",1,2,3,9" : "1,2,3,9";
    ChildOutcome child = RunInChild([] {
        for (size_t row = 0; row < std::size(kBoxCases); ++row)
            for (int answer = 0; answer < 4; ++answer) {
                int result = MessageBox(0, "text", "caption", kBoxCases[row].type);
                if (result != kBoxCases[row].results[answer]) {
                    // The parent prints child.err when the status is not 0; the exit code alone
                    // would not tell which row and answer failed.
                    std::fprintf(stderr, "row %zu answer %d: result %d\n", row, answer, result);
                    _exit(1);
                }
            }
    }, Region("en_US.UTF-8", logPath, answers));
    ASSERT_EQ(child.status, 0) << child.err;
    std::vector<std::string> lines = Lines(suite_test::ReadFile(logPath));
    // This has to be an ASSERT: with fewer lines the index 4 * row below would run past the end of
    // the vector.
    ASSERT_EQ(lines.size(), 4 * std::size(kBoxCases));
    // The four boxes of a row have the same type, so the first log line of each group is enough to
    // check the buttons.
    for (size_t row = 0; row < std::size(kBoxCases); ++row)
        EXPECT_EQ(lines[4 * row], LogLine("caption", "text", kBoxCases[row].buttons)) << "row " << row;
}

TEST(MessageBox, DefaultButtonIsMarkedOnTheAlert) {
    // 0x300 sets both default bits, like the table row with MB_DEFBUTTON2 | MB_DEFBUTTON3, so the
    // mark is expected on the second button.
    ChildOutcome child = RunInChild([] { MessageBox(0, "text", "caption", MB_YESNOCANCEL | 0x300); },
                                    Region("en_US", "", ""));
    EXPECT_NE(child.err.find("2) No (default)"), std::string::npos) << child.err;
}

TEST(MessageBox, ButtonTitlesFollowTheRegion) {
    struct Case {
        const char* lang;
        const char* yesNo;
        // The bar splits two button lists: the one before it is expected for MB_ABORTRETRYIGNORE,
        // the one after it for MB_YESNOCANCEL, whose last title is the cancel button.
        const char* allRoles;  // the titles of types 2 and 3 together, then type 1's cancel
    } cases[] = {
        {"fr_FR.UTF-8", "\"Oui\",\"Non\"", "\"Arr\xC3\xAAt\",\"Nouvelle Tentative\",\"Ignorer\"|\"Oui\",\"Non\",\"Annuler\""},
        {"de_DE", "\"Ja\",\"Nein\"", "\"Abbruch\",\"Wiederholung\",\"Ignorieren\"|\"Ja\",\"Nein\",\"Abbrechen\""},
        {"ja_JP.UTF-8", "\"\xE3\x81\xAF\xE3\x81\x84\",\"\xE3\x81\x84\xE3\x81\x84\xE3\x81\x88\"",
         "\"\xE4\xB8\xAD\xE6\xAD\xA2\",\"\xE3\x83\xAA\xE3\x83\x88\xE3\x83\xA9\xE3\x82\xA4\",\"\xE7\x84\xA1\xE8\xA6\x96\"|"
         "\"\xE3\x81\xAF\xE3\x81\x84\",\"\xE3\x81\x84\xE3\x81\x84\xE3\x81\x88\","
         "\"\xE3\x82\xAD\xE3\x83\xA3\xE3\x83\xB3\xE3\x82\xBB\xE3\x83\xAB\""},
        {"C", "\"Yes\",\"No\"", "\"Abort\",\"Retry\",\"Ignore\"|\"Yes\",\"No\",\"Cancel\""},
    };
    // The region is set through the environment of a child, so each language gets its own process,
    // and its own log named after lang.
    for (const Case& c : cases) {
        std::string logPath = suite_test::ProcessSandbox().Path(std::string("titles-") + c.lang);
        ChildOutcome child = RunInChild([] {
            // The results stay the Win32 codes whatever the titles say.
            if (MessageBox(0, "t", "c", MB_YESNO) != IDYES || MessageBox(0, "t", "c", MB_YESNO) != IDNO) _exit(1);
            // The list "1,2" is used up by the two MB_YESNO boxes above. The remaining three are
            // shown for their log lines only, so their results are not looked at.
            MessageBox(0, "t", "c", MB_ABORTRETRYIGNORE);
            MessageBox(0, "t", "c", MB_YESNOCANCEL);
            MessageBox(0, "t", "c", MB_OK);
        }, Region(c.lang, logPath, "1,2"));
        ASSERT_EQ(child.status, 0) << c.lang << child.err;
        std::string all = c.allRoles;
        std::vector<std::string> lines = Lines(suite_test::ReadFile(logPath));
        // One line per box. lines[1] comes from the second MB_YESNO box, which has the same
        // buttons as lines[0], and is not compared again.
        ASSERT_EQ(lines.size(), 5u) << c.lang;
        EXPECT_EQ(lines[0], LogLine("c", "t", c.yesNo)) << c.lang;
        // The index of the bar, taken as a length, stops just before it; the line after this one
        // adds 1 to step over it.
        EXPECT_EQ(lines[2], LogLine("c", "t", all.substr(0, all.find('|')))) << c.lang;
        EXPECT_EQ(lines[3], LogLine("c", "t", all.substr(all.find('|') + 1))) << c.lang;
        EXPECT_EQ(lines[4], LogLine("c", "t", "\"OK\"")) << c.lang;
    }
}

TEST(MessageBox, LanguageByRegionCode) {
    // Several region codes can share a language: 1, 11 and 91 all give French. The codes 2 and 19
    // and the negative -1 are expected to give English.
    const std::pair<int32_t, MessageBoxLanguage> cases[] = {
        {0, MessageBoxLanguage::English},   {1, MessageBoxLanguage::French},   {11, MessageBoxLanguage::French},
        {91, MessageBoxLanguage::French},   {3, MessageBoxLanguage::German},   {14, MessageBoxLanguage::Japanese},
        {2, MessageBoxLanguage::English},   {19, MessageBoxLanguage::English}, {-1, MessageBoxLanguage::English},
    };
    for (const auto& [region, language] : cases)
        EXPECT_EQ(MessageBoxLanguageForRegion(region), language) << region;
}

TEST(MessageBox, TextsAreConvertedFromTheirEncoding) {
    // In the en_US row the single byte 0xE9 is logged as the two UTF-8 bytes C3 A9, and the
    // unmapped 0x81 as EF BF BD, which is U+FFFD. The bytes 93 FA in Shift-JIS and E6 97 A5 under
    // MB_UTF8 are the same character, so the ja_JP rows show the flag deciding how a text is read.
    struct Case {
        const char* lang;
        UINT type;
        const char* caption;
        const char* text;
        const char* title;    // as logged (JSON)
        // The escapes of the log count here: one backslash in the text is logged as two, and a
        // line break as a backslash followed by n.
        const char* message;  // as logged (JSON)
    } cases[] = {
        // Windows Latin-1: the euro sign and accents; 0x81 maps to nothing.
        {"en_US", MB_OK, "Caf\xE9 \x80", "\xC4rger \x81!", "Caf\xC3\xA9 \xE2\x82\xAC", "\xC3\x84rger \xEF\xBF\xBD!"},
        {"fr_FR", MB_OK, "Arr\xEAt", "line one\nline two\n", "Arr\xC3\xAAt", "line one\\nline two\\n"},
        // Shift-JIS (code page 932): a backslash stays one; 0xA0 and a cut lead byte map to nothing.
        {"ja_JP", MB_OK, "\x93\xFA\x96\x7B", "C:\\x \xA0 \x93", "\xE6\x97\xA5\xE6\x9C\xAC",
         "C:\\\\x \xEF\xBF\xBD \xEF\xBF\xBD"},
        // UTF-8 as flagged, whatever the region; bytes that are no UTF-8 become U+FFFD.
        {"ja_JP", MB_OK | MB_UTF8, "\xE6\x97\xA5", "bad \xFF\xC3", "\xE6\x97\xA5", "bad \xEF\xBF\xBD\xEF\xBF\xBD"},
        // An empty or absent caption: the text is the main message.
        {"en_US", MB_OK, "", "Out of Memory", "Out of Memory", ""},
        {"en_US", MB_OK, nullptr, "a\nb", "a\\nb", ""},
        {"en_US", MB_OK, nullptr, nullptr, "", ""},
    };
    for (const Case& c : cases) {
        std::string logPath = suite_test::ProcessSandbox().Path("texts.jsonl");
        // All cases share one file and the whole file is compared, so the line of the case before
        // must be gone. When there is no file yet, the call just fails and nothing depends on it.
        unlink(logPath.c_str());
        ChildOutcome child = RunInChild([&c] { MessageBox(0, c.text, c.caption, c.type); }, Region(c.lang, logPath));
        ASSERT_EQ(child.status, 0) << child.err;
        EXPECT_EQ(suite_test::ReadFile(logPath), LogLine(c.title, c.message, "\"OK\"") + "\n") << c.caption;
    }
}

TEST(MessageBox, VeryLongTextIsShownWhole) {
    std::string logPath = suite_test::ProcessSandbox().Path("long.jsonl");
    ChildOutcome child = RunInChild([] {
        std::string text(100 * 1024, 'x');
        // Answer 2 is Cancel while the default is OK, so IDCANCEL shows that the box took the
        // recorded answer even with 102400 characters of text.
        if (MessageBox(0, text.c_str(), "", MB_OKCANCEL) != IDCANCEL) _exit(1);
    }, Region("en_US", logPath, "2"));
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(suite_test::ReadFile(logPath), LogLine(std::string(100 * 1024, 'x'), "", "\"OK\",\"Cancel\"") + "\n");
}

TEST(MessageBox, TypeAboveFiveIsFatal) {
    // Only the low four bits select the box: 0x10016 & 0xF is 6, so the first and the last value
    // lead to the same message, ending in 00000006, and 0xF to one ending in 0000000f.
    for (UINT type : {6u, 0xFu, 0x10016u}) {
        std::string logPath = suite_test::ProcessSandbox().Path("fatal.jsonl");
        unlink(logPath.c_str());
        ChildOutcome child = RunInChild([type] {
            MessageBox(0, "text", "caption", type);
            // Reached only if MessageBox returns, so a status of 255 shows that the call itself
            // ended the process.
            _exit(0);
        }, Region("en_US", logPath));
        EXPECT_EQ(child.status, 255) << type;
        char message[64];
        std::snprintf(message, sizeof message, "Unknown MessageBox type = %08x", type & 0xF);
        // The fatal error box is the only line expected; the box that was asked for must not
        // appear in the log.
        EXPECT_EQ(suite_test::ReadFile(logPath), LogLine("Fatal Error", message, "\"OK\"") + "\n") << type;
    }
}

TEST(MessageBox, TakesTheHighlightFromTheFrontWindow) {
    ChildOutcome child = RunInChild([] {
        WindowRef other = AlertWindowOpen();  // an alert that is up already
        if (FrontWindow() != other || !IsWindowHilited(other)) _exit(1);
        MessageBox(0, "text", "caption", MB_OK);
        // The alert is still open at this point, but it must have lost its highlight to the
        // message box and not have got it back.
        if (IsWindowHilited(other)) _exit(2);
        AlertWindowClose(other);
        // With the alert closed nothing may be in front, which also shows that the message box
        // took its own window away.
        if (FrontWindow() != nullptr) _exit(3);
    });
    EXPECT_EQ(child.status, 0) << child.err;
}

}  // namespace
