// The window's language: chosen from the desktop's settings, every text in both languages,
// and every text fitting its control.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "meter/exchange.h"
#include "meter/frame_codec.h"
#include "meter/meter_commands.h"
#include "platform/dialog/framework.h"
#include "platform/dialog/resources.h"
#include "platform/dialog/testing.h"
#include "platform/dialog/ui_language.h"
#include "tests/ui/ui_test_support.h"
#include "ui/command_controls.h"
#include "ui/korvane_dlg.h"
#include "ui/resource.h"
#include "ui/traffic_log.h"
#include "ui/ui_text.h"

namespace {

namespace dialog = korvane::dialog;
namespace dt = korvane::dialog::testing;
using dialog::kChineseLanguage;
using dialog::kEnglishLanguage;
using dialog::LANGID;

using dt::ScopedLanguage;

// Each case is a whole environment plus the language it should give. LanguageFromEnvironment takes
// its variables through a callback, so the real process environment is neither read nor changed
// and the cases cannot affect one another.
TEST(LanguageFromEnvironment, EachRulePicksItsLanguage) {
    using Env = std::map<std::string, std::string>;
    const struct {
        Env env;
        LANGID expected;
    } cases[] = {
        {{}, kChineseLanguage},
        {{{"LANG", "C"}}, kChineseLanguage},
        {{{"LANG", "POSIX"}}, kChineseLanguage},
        {{{"LANG", "C.UTF-8"}}, kChineseLanguage},
        {{{"LANG", "zh_CN.UTF-8"}}, kChineseLanguage},
        {{{"LANG", "zh_TW.Big5"}}, kChineseLanguage},
        {{{"LANG", "zh"}}, kChineseLanguage},
        {{{"LANG", "en_US.UTF-8"}}, kEnglishLanguage},
        {{{"LANG", "en_GB"}}, kEnglishLanguage},
        {{{"LANG", "de_DE.UTF-8"}}, kEnglishLanguage},
        {{{"LANG", "ja_JP.UTF-8"}}, kEnglishLanguage},
        // Earlier variables win, and an empty one counts as unset.
        {{{"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, kEnglishLanguage},
        {{{"LC_ALL", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, kChineseLanguage},
        {{{"LC_ALL", ""}, {"LANG", "en_US.UTF-8"}}, kEnglishLanguage},
        {{{"LANGUAGE", "en_US:en"}, {"LC_ALL", "zh_CN.UTF-8"}}, kEnglishLanguage},
        {{{"LANGUAGE", "zh_CN:en"}, {"LANG", "en_US.UTF-8"}}, kChineseLanguage},
        {{{"LANGUAGE", ""}, {"LANG", "zh_CN.UTF-8"}}, kChineseLanguage},
        // A preference list: the first language we have decides.
        {{{"LANGUAGE", "de:zh_CN"}}, kChineseLanguage},
        {{{"LANGUAGE", "fr:de"}, {"LANG", "zh_CN.UTF-8"}}, kEnglishLanguage},
        // The override, for support calls; any other value of it is ignored.
        {{{"KORVANE_LANG", "en"}, {"LC_ALL", "zh_CN.UTF-8"}}, kEnglishLanguage},
        {{{"KORVANE_LANG", "zh"}, {"LANGUAGE", "en"}}, kChineseLanguage},
        {{{"KORVANE_LANG", "fr"}, {"LANG", "en_US.UTF-8"}}, kEnglishLanguage},
        {{{"KORVANE_LANG", ""}}, kChineseLanguage},
    };
    for (const auto& c : cases) {
        // Stands in for getenv: an unset variable gives a null pointer, while one set to nothing
        // gives a pointer to an empty string, and the cases with "" values depend on that
        // difference. The pointer refers to the string inside c.env, which lives as long as the
        // table.
        const auto read = [&c](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        // The failure message lists the case's variables, since the expected value alone would not
        // tell which row failed. The empty environment prints nothing.
        std::string described;
        for (const auto& [name, value] : c.env)
            described += name + "=" + value + " ";
        EXPECT_EQ(dialog::LanguageFromEnvironment(read), c.expected) << described;
    }
}

// On Windows the low ten bits of a language identifier name the language and the bits above them
// the region: 0x0804, 0x0404 and 0x0C04 all leave 0x004 once the region is masked off, while
// 0x0409 and 0x0809 both leave 0x009.
TEST(LanguageFromUserInterface, ChineseOfAnyRegionGivesChineseAndTheOverrideStillDecides) {
    // With every variable unset there is no override, so the identifier passed as the second
    // argument decides alone.
    const auto none = [](const char*) -> const char* { return nullptr; };
    const struct {
        LANGID user;
        LANGID expected;
    } cases[] = {
        {0x0804, kChineseLanguage},  // PRC
        {0x0404, kChineseLanguage},  // Taiwan
        {0x0C04, kChineseLanguage},  // Hong Kong
        {0x0409, kEnglishLanguage}, {0x0809, kEnglishLanguage},
        {0x0407, kEnglishLanguage},  // German
        {0x0411, kEnglishLanguage},  // Japanese
    };
    for (const auto& c : cases)
        EXPECT_EQ(dialog::LanguageFromUserInterface(none, c.user), c.expected) << c.user;
    // Answers for KORVANE_LANG only. The string_view makes this a comparison of characters; two
    // const char pointers would compare addresses.
    const auto english = [](const char* name) -> const char* {
        return std::string_view(name) == "KORVANE_LANG" ? "en" : nullptr;
    };
    const auto chinese = [](const char* name) -> const char* {
        return std::string_view(name) == "KORVANE_LANG" ? "zh" : nullptr;
    };
    // Each override is paired with an identifier of the other language, so a result that ignored
    // the override would fail.
    EXPECT_EQ(dialog::LanguageFromUserInterface(english, 0x0804), kEnglishLanguage);
    EXPECT_EQ(dialog::LanguageFromUserInterface(chinese, 0x0409), kChineseLanguage);
}

// Three ids cover the cases: one registered without a language, one in both languages with
// different texts, and one in Chinese alone.
TEST(ResourceLanguage, LookupsSeeTheirLanguageAndNeutralModulesOnly) {
    // Numbers above the tool's, which the next test scans.
    constexpr UINT kNeutral = 0xFF01, kBoth = 0xFF02, kChineseOnly = 0xFF03;
    // The tables and modules have static storage, so they outlive the test body whatever the
    // registry keeps of them; nothing here unregisters them.
    static constexpr dialog::StringResource neutral[] = {{kNeutral, "n"}};
    static constexpr dialog::StringResource chinese[] = {{kBoth, "中"}, {kChineseOnly, "只"}};
    static constexpr dialog::StringResource english[] = {{kBoth, "en"}};
    static const dialog::ResourceModule modules[] = {
        {.strings = neutral},
        {.strings = chinese, .language = kChineseLanguage},
        {.strings = english, .language = kEnglishLanguage},
    };
    // A static initialiser runs once per process, so repeating the test within one run does not
    // register the same modules a second time.
    static const bool registered = [] {
        for (const auto& module : modules)
            dialog::RegisterResourceModule(module);
        return true;
    }();
    ASSERT_TRUE(registered);

    // Copies the text into an optional string, so the checks compare characters and a missing id
    // becomes nullopt. Building a std::string straight from a null pointer would be undefined
    // behaviour.
    const auto text = [](UINT id) -> std::optional<std::string> {
        const char* found = dialog::FindString(id);
        return found ? std::optional<std::string>(found) : std::nullopt;
    };
    {
        ScopedLanguage zh(kChineseLanguage);
        EXPECT_EQ(text(kNeutral), "n");
        EXPECT_EQ(text(kBoth), "中");
        EXPECT_EQ(text(kChineseOnly), "只");
    }
    {
        ScopedLanguage en(kEnglishLanguage);
        EXPECT_EQ(text(kNeutral), "n");
        EXPECT_EQ(text(kBoth), "en");
        // Missing in English: nothing, not the Chinese.
        EXPECT_EQ(text(kChineseOnly), std::nullopt);
        // The same missing id through CString: the load has to report failure and leave the string
        // empty, matching what FindString gave.
        CString loaded;
        EXPECT_FALSE(loaded.LoadString(kChineseOnly));
        EXPECT_TRUE(loaded.IsEmpty());
    }
}

// Code points of Chinese characters and full-width punctuation in UTF-8 text.
bool HasChinese(std::string_view text) {
    // Decodes one code point per pass; i advances by the sequence's length at the end. For "中",
    // bytes E4 B8 AD, the lead byte leaves 4, the next gives 0x138 and the last 0x4E2D, which is
    // inside the first range below.
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char32_t code = byte;
        std::size_t length = 1;
        if (byte >= 0xF0)
            code = byte & 0x07, length = 4;
        else if (byte >= 0xE0)
            code = byte & 0x0F, length = 3;
        else if (byte >= 0xC0)
            code = byte & 0x1F, length = 2;
        // The second condition stops at the end of the text when a sequence is cut short; i then
        // moves past the end and the outer loop finishes.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        // The first range takes in the common ideographs and the CJK punctuation, the second the
        // full-width forms: "！" decodes to U+FF01. One hit is enough to stop.
        if ((code >= 0x2E80 && code <= 0x9FFF) || (code >= 0xFF00 && code <= 0xFFEF))
            return true;
        i += length;
    }
    return false;
}

// Checks the detector itself, because the other tests mostly assert that it finds nothing, and a
// detector that always said false would let them pass.
TEST(ResourceLanguage, ChineseDetector) {
    EXPECT_TRUE(HasChinese("读电量"));
    EXPECT_TRUE(HasChinese("Open！"));
    EXPECT_FALSE(HasChinese("Copyright (C) 2026 ..."));
}

// Every string and template of the tool in one language exists in the other; the English
// ones say nothing in Chinese, and a template's English keeps its Chinese layout.
TEST(ToolResources, EveryStringAndTemplateInBothLanguages) {
    std::map<UINT, std::string> chinese;
    std::map<UINT, std::string> english;
    std::map<UINT, const dialog::DialogTemplate*> chineseDialogs;
    std::map<UINT, const dialog::DialogTemplate*> englishDialogs;
    // The tuples carry pointers to the four maps, because the loop variable is a copy: filling a
    // map held by value would leave the outer ones empty.
    for (auto [language, strings, dialogs] :
         {std::tuple{kChineseLanguage, &chinese, &chineseDialogs},
          std::tuple{kEnglishLanguage, &english, &englishDialogs}}) {
        ScopedLanguage scoped(language);
        // Tries every id in turn, so a new string or template is covered without being listed
        // here. The scan ends at 0xFEFF, just below the ids that the lookup test registers as
        // deliberately incomplete.
        for (UINT id = 0; id < 0xFF00; ++id) {
            if (const char* text = dialog::FindString(id))
                (*strings)[id] = text;
            // Keeps the pointer itself, which the comparison of the two languages' template
            // addresses below needs.
            if (const auto* found = dialog::FindDialogTemplate(id))
                (*dialogs)[id] = found;
        }
    }
    // With empty maps the loops below would have nothing to check and would pass, so one known
    // string must have been found first.
    ASSERT_TRUE(chinese.contains(IDS_OPEN_FAILED));
    for (const auto& [id, text] : chinese) {
        // An ASSERT, because the lines below use english[id], and operator[] on a missing key
        // would quietly add an empty entry.
        ASSERT_TRUE(english.contains(id)) << "string " << id << " has no English: " << text;
        EXPECT_FALSE(english[id].empty()) << "string " << id;
        EXPECT_FALSE(HasChinese(english[id])) << "string " << id << ": " << english[id];
    }
    // The loop above finds Chinese strings without English; this one finds the reverse.
    for (const auto& [id, text] : english)
        EXPECT_TRUE(chinese.contains(id)) << "string " << id << " has no Chinese: " << text;

    // Equal counts, together with each Chinese id being present in English, mean the two sets of
    // ids are the same, so dialogs need no second loop in the other direction.
    ASSERT_EQ(chineseDialogs.size(), englishDialogs.size());
    for (const auto& [id, zh] : chineseDialogs) {
        ASSERT_TRUE(englishDialogs.contains(id)) << "dialog " << id;
        const dialog::DialogTemplate& en = *englishDialogs[id];
        // A template registered without a language would be found under both and give the same
        // address twice. This requires a separate one for each language.
        EXPECT_NE(&en, zh);
        EXPECT_FALSE(HasChinese(en.caption)) << en.caption;
        EXPECT_EQ(std::tie(en.x, en.y, en.cx, en.cy, en.style, en.exStyle, en.pointSize),
                  std::tie(zh->x, zh->y, zh->cx, zh->cy, zh->style, zh->exStyle, zh->pointSize));
        // fontName is a C string, so it is compared by content apart from the tuple above, where
        // == would compare pointers.
        EXPECT_STREQ(en.fontName, zh->fontName);
        ASSERT_EQ(en.controls.size(), zh->controls.size()) << "dialog " << id;
        for (std::size_t i = 0; i < en.controls.size(); ++i) {
            const auto& a = en.controls[i];
            const auto& b = zh->controls[i];
            // Controls are paired by position, so both templates must list them in the same order.
            // The width and the text are left out here: the width has its own check below, and the
            // texts are meant to differ.
            EXPECT_EQ(std::tie(a.id, a.kind, a.x, a.y, a.cy, a.style, a.image),
                      std::tie(b.id, b.kind, b.x, b.y, b.cy, b.style, b.image))
                << "dialog " << id << " control " << i;
            // Only the result labels are wider, for "Failed".
            const bool result = std::ranges::any_of(
                kCommandControls, [&](const CommandControls& c) { return c.result == a.id; });
            // The id alone does not excuse a different width: the control must also be a Static of
            // the main dialog, so one in another dialog that happens to share the number is still
            // compared.
            if (id != IDD_KORVANE_DIALOG || a.kind != dialog::ControlKind::Static || !result) {
                EXPECT_EQ(a.cx, b.cx) << "dialog " << id << " control " << i;
            }
            EXPECT_FALSE(HasChinese(a.text)) << "dialog " << id << ": " << a.text;
        }
    }
}

// All four comparisons are strict, so rectangles that only share an edge do not overlap: with
// a.right = 10 and b.left = 10, b.left < a.right is false.
bool Overlap(const RECT& a, const RECT& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Whether every control of the dialog, and its caption, has room for its text, and no two
// controls shown overlap.
void ExpectTextsFit(CDialog& shown, const std::string& where) {
    const dt::TextRoom caption = dt::RoomForText(shown);
    CString title;
    shown.GetWindowText(title);
    EXPECT_TRUE(caption.Fits()) << where << " caption \"" << title.str() << "\" needs "
                                << caption.neededWidth << " of " << caption.width;
    const std::vector<CWnd*> controls = dt::Controls(shown);
    // Without controls both loops below would pass unnoticed. A failed ASSERT leaves only this
    // helper; the calling test carries on.
    ASSERT_FALSE(controls.empty()) << where;
    // Hidden controls are measured too, since their text must fit once they are shown; only the
    // overlap check further down skips them.
    for (CWnd* control : controls) {
        CString text;
        control->GetWindowText(text);
        const dt::TextRoom room = dt::RoomForText(*control);
        EXPECT_TRUE(room.Fits()) << where << " control " << control->GetDlgCtrlID() << " \""
                                 << text.str() << "\" needs " << room.neededWidth << "x"
                                 << room.neededHeight << ", has " << room.width << "x"
                                 << room.height;
    }
    // Of the controls shown at once: the monitor's chart takes the list's place.
    for (std::size_t i = 0; i < controls.size(); ++i) {
        // Starting at i + 1 visits each pair once and never compares a control with itself.
        for (std::size_t k = i + 1; k < controls.size(); ++k) {
            if (!controls[i]->IsWindowVisible() || !controls[k]->IsWindowVisible())
                continue;
            EXPECT_FALSE(Overlap(dt::ControlRect(*controls[i]), dt::ControlRect(*controls[k])))
                << where << " controls " << controls[i]->GetDlgCtrlID() << " and "
                << controls[k]->GetDlgCtrlID();
        }
    }
}

// Runs each test below once per language. The members are built in order before the test body, so
// the port fixture and the language are in place before any dialog is created.
class TextFit : public ::testing::TestWithParam<LANGID> {
protected:
    TextFit() { ports.MakeTtyClass(); }

    // The port list of the test's own: the machine's (a simulator running meanwhile) would
    // put its names in the drop-down list.
    korvane::uitest::PortFixture ports;
    ScopedLanguage language{GetParam()};
    std::string name = GetParam() == kEnglishLanguage ? "English" : "Chinese";
    korvane::uitest::BoxRecorder boxes;
    korvane::uitest::DialogScript script;
};

// DoModal blocks, so the work happens in the actions that the script runs by dialog id. Each one
// must call EndDialog, or its DoModal would not return. The About action runs nested inside the
// main one, while the first SendMessage is being handled.
TEST_P(TextFit, EveryTextOfEveryWindowFitsItsControl) {
    // Set by the action itself: if the About box never opened, its checks would never run and the
    // test would otherwise pass.
    bool aboutShown = false;
    script.actions[IDD_ABOUTBOX] = [&](CDialog& about) {
        aboutShown = true;
        ExpectTextsFit(about, name + " About box");
        about.EndDialog(IDOK);
    };
    script.actions[IDD_KORVANE_DIALOG] = [&](CDialog& shown) {
        auto& main = static_cast<CKorvaneDlg&>(shown);
        ExpectTextsFit(main, name + " main dialog");
        // The texts the dialog writes as it works.
        main.SetDlgItemText(IDC_OPEN_CLOSE, UiText(IDS_CLOSE));
        // The verdicts differ in length, so every result label is filled with one and the whole
        // window measured before the other is tried.
        for (UINT verdict : {IDS_RESULT_SUCCESS, IDS_RESULT_FAILURE}) {
            for (const CommandControls& command : kCommandControls)
                main.SetDlgItemText(command.result, UiText(verdict));
            ExpectTextsFit(main, name + " main dialog with results");
        }
        main.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
        main.SendMessage(WM_SYSCOMMAND, IDM_TRAFFIC_MONITOR, 0);
        ExpectTextsFit(main.m_dlgMonitor, name + " traffic monitor");
        // The monitor is a member of the main dialog and not modal, so it is taken down here,
        // before the main dialog ends.
        main.m_dlgMonitor.DestroyWindow();
        main.EndDialog(IDOK);
    };
    CKorvaneDlg main;
    EXPECT_EQ(main.DoModal(), IDOK);
    EXPECT_TRUE(aboutShown);
}

// The English window is drawn in a Latin user-interface font where the template names the
// Song face, the Chinese one in the Song face; Qt's own texts (its file dialog, the edit
// menus) come in the window's language.
TEST_P(TextFit, FontsAndQtsOwnTextsFollowTheLanguage) {
    // The action copies its findings into these variables because the window is gone by the time
    // they are checked.
    std::string family;
    bool coversChinese = false;
    std::vector<std::string> qtTexts;
    script.actions[IDD_KORVANE_DIALOG] = [&](CDialog& shown) {
        family = dt::FontFamily(shown);
        coversChinese = dt::FontCovers(*shown.GetDlgItem(IDC_READ_ENERGY), "读电量");
        for (const auto& [context, source] :
             {std::pair{"QPlatformTheme", "Cancel"}, std::pair{"QFileDialog", "File &name:"}})
            qtTexts.push_back(dt::QtText(context, source));
        shown.EndDialog(IDOK);
    };
    {
        CKorvaneDlg main;
        EXPECT_EQ(main.DoModal(), IDOK);
    }
    if (GetParam() == kEnglishLanguage) {
        // Qt's source texts are English, so in English they must come back unchanged.
        EXPECT_EQ(qtTexts, (std::vector<std::string>{"Cancel", "File &name:"}));
        // Copied first, because the second DoModal runs the same action and overwrites family.
        // That run also appends to qtTexts, which is why the check on it comes before.
        const std::string english = family;
        ScopedLanguage chinese(kChineseLanguage);
        CKorvaneDlg main;
        EXPECT_EQ(main.DoModal(), IDOK);
        // Only a difference between the two families is required, so the test does not depend on
        // which fonts the machine has.
        EXPECT_NE(english, family);
    } else {
        EXPECT_TRUE(coversChinese) << family;
        for (const std::string& text : qtTexts)
            EXPECT_TRUE(HasChinese(text)) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, TextFit,
                         ::testing::Values(kChineseLanguage, kEnglishLanguage),
                         [](const auto& info) {
                             // Names the runs by language in place of the default numbers. Test
                             // names must be unique and may hold only letters, digits and
                             // underscores.
                             return info.param == kEnglishLanguage ? "English" : "Chinese";
                         });

}  // namespace

namespace korvane_english_window {

using korvane::uitest::BoxRecorder;
using korvane::uitest::DialogScript;
using korvane::uitest::PortFixture;
using korvane::uitest::TempDir;

// Appends the CRC low byte first, as Modbus RTU sends it: a CRC of 0x1234 adds 34 12. It is
// computed before either byte is added, so it covers the body alone.
std::vector<std::uint8_t> Sealed(std::vector<std::uint8_t> frame) {
    const std::uint16_t crc = korvane::meter::Crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// Sends the dialog the message a button click produces, with the id in the low word and the
// notification in the high word. SendMessage returns after the handler has run, so its effects can
// be checked on the next line.
void Click(CWnd& dialog, int id) {
    dialog.SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
}

// Every text the window shows, in every state reachable without a meter: captions,
// controls, list items, system menus, columns, rows, boxes, the file dialog and the saved
// file.
TEST(EnglishWindow, ShowsNoChineseAnywhere) {
    ScopedLanguage english(kEnglishLanguage);
    PortFixture ports;
    ports.MakeTtyClass();
    korvane::uitest::Pty pty;
    ports.LinkPort("meter", pty.Path());
    TempDir dir;
    BoxRecorder boxes;
    DialogScript script;
    std::vector<std::string> seen;
    // The first save goes to a folder that does not exist and must fail, the second to one that
    // does, so both outcomes leave their texts.
    std::vector<std::string> savePaths = {dir.path() + "/missing/log.csv", dir.path() + "/log.csv"};
    // Answers in place of the file dialog and records what it would have shown. Once the paths are
    // used up it returns nullopt, giving no file name. It captures locals by reference, so it has
    // to be removed before they go.
    dt::SetFileDialogHook([&](const dt::FileDialogRecord& record) -> std::optional<std::string> {
        seen.push_back(record.filter);
        seen.push_back(record.fileName);
        if (savePaths.empty())
            return std::nullopt;
        std::string path = savePaths.front();
        savePaths.erase(savePaths.begin());
        return path;
    });

    // Gathers what one window shows at the moment of the call, so it must be called after the
    // state of interest has been set up.
    const auto collect = [&](CDialog& window) {
        CString text;
        window.GetWindowText(text);
        seen.push_back(text.str());
        for (CWnd* control : dt::Controls(window)) {
            control->GetWindowText(text);
            seen.push_back(text.str());
            // A combo box's window text is at most its current entry, so the entries of its list
            // are read one by one.
            if (auto* combo = dynamic_cast<CComboBox*>(control)) {
                for (int i = 0; i < combo->GetCount(); ++i) {
                    combo->GetLBText(i, text);
                    seen.push_back(text.str());
                }
            }
        }
        if (CMenu* menu = window.GetSystemMenu(FALSE)) {
            for (const CMenu::Item& item : menu->Items())
                seen.push_back(item.text);
        }
    };
    script.actions[IDD_ABOUTBOX] = [&](CDialog& about) {
        collect(about);
        about.EndDialog(IDOK);
    };
    script.actions[IDD_KORVANE_DIALOG] = [&](CDialog& shown) {
        auto& main = static_cast<CKorvaneDlg&>(shown);
        collect(main);
        // Clicked before the port is opened, to bring up the message asking for it to be opened
        // first.
        Click(main, IDC_READ_ENERGY);
        main.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
        main.SendMessage(WM_SYSCOMMAND, IDM_TRAFFIC_MONITOR, 0);
        CTrafficMonitorDlg& monitor = main.m_dlgMonitor;
        // Zero seconds and then one second, with no command sent yet, lead to two different
        // refusals; the list at the end expects a text for each.
        monitor.SetDlgItemText(IDC_TRAFFIC_REPEAT_SECONDS, "0");
        Click(monitor, IDC_TRAFFIC_REPEAT);
        monitor.SetDlgItemText(IDC_TRAFFIC_REPEAT_SECONDS, "1");
        Click(monitor, IDC_TRAFFIC_REPEAT);
        // The port's open and close, a row each.
        Click(main, IDC_OPEN_CLOSE);
        EXPECT_TRUE(main.m_comm.IsOpen());
        Click(main, IDC_OPEN_CLOSE);

        // Rows of every kind: commands and other frames, each verdict, an echo and a reply
        // that never came (after the shortest reply time-out).
        namespace meter = korvane::meter;
        // Builds a real request through the meter code, so the monitor has a valid frame to
        // describe. The bytes are copied out while frame is still alive.
        const auto request = [](std::int32_t tag, const char* address, const char* value) {
            const auto frame = meter::BuildCommandRequest(tag, address, value).value();
            const auto bytes = frame.Bytes();
            return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
        };
        const auto energy = request(meter::MC_READ_ENERGY, "1", "");
        // Address 1, function 04, four data bytes: 42 F6 E6 66 is the IEEE 754 single nearest to
        // 123.45, the reading expected in the list at the end.
        const auto reply = Sealed({0x01, 0x04, 0x04, 0x42, 0xF6, 0xE6, 0x66});
        // What the dialog's exchange hands the monitor for a chunk split into echo and rest.
        const auto received = [&](std::vector<std::uint8_t> echo, std::vector<std::uint8_t> rest,
                                  std::int32_t tag) {
            meter::ExchangeOutcome outcome;
            outcome.status = meter::ExchangeOutcome::Status::Reply;
            outcome.tag = tag;
            outcome.echo = std::move(echo);
            // The decision is made from rest before the next statement moves it away; in the other
            // order DecideReply would be given a moved-from vector.
            outcome.decision = meter::DecideReply(tag, rest);
            outcome.reply = std::move(rest);
            monitor.Observe(outcome);
        };
        monitor.Sent(energy, meter::MC_READ_ENERGY);
        received(energy, reply, meter::MC_READ_ENERGY);
        // An exception reply sets the top bit of the function code: 0x84 is 0x04 with 0x80 added,
        // and 02 is the exception code, shown as "Failed (exception 02)".
        received({}, Sealed({0x01, 0x84, 0x02}), meter::MC_READ_ENERGY);
        const auto baud = request(meter::MC_SET_BAUD_RATE, "1", "2400");
        monitor.Sent(baud, meter::MC_SET_BAUD_RATE);
        received({}, Sealed({0x01, 0x10, 0x00, 0x00, 0x00, 0x02}), meter::MC_SET_BAUD_RATE);
        received({}, Sealed({0x01, 0x10, 0x00, 0x80, 0x00, 0x02}), meter::MC_SET_CYCLE_TIME);
        // An exception to function 0x10 with a valid CRC but no exception code.
        received({}, Sealed({0x01, 0x90}), meter::MC_SET_BAUD_RATE);
        monitor.Sent(request(meter::MC_READ_METER_NUMBER, "", ""), meter::MC_READ_METER_NUMBER);
        // Sent without a command tag, so the meaning has to come from the bytes alone. The last
        // two are not sealed: one ends in bytes that are not its CRC, the other is too short to
        // hold one.
        for (const auto& frame :
             {Sealed({0x01, 0x03, 0x00, 0x04, 0x00, 0x02}),
              Sealed({0x01, 0x04, 0x00, 0x05, 0x00, 0x02}),
              Sealed({0x01, 0x10, 0x00, 0x10, 0x00, 0x02, 0x04, 0, 0, 0, 0}),
              Sealed({0x01, 0xAA, 0x05}), Sealed({0x01, 0x2B}),
              std::vector<std::uint8_t>{1, 2, 3, 4}, std::vector<std::uint8_t>{1}}) {
            monitor.Sent(frame, meter::MC_NONE);
        }
        // The CRC is right, but the count promises four data bytes and only one follows.
        received({}, Sealed({0x01, 0x04, 0x04, 0x42}), meter::MC_READ_ENERGY);
        received({}, reply, meter::MC_NONE);
        // Dropping the last byte of a good reply leaves a frame whose CRC no longer matches.
        received({}, std::vector<std::uint8_t>(reply.begin(), reply.end() - 1),
                 meter::MC_READ_ENERGY);
        auto* timeouts = static_cast<CComboBox*>(monitor.GetDlgItem(IDC_TRAFFIC_TIMEOUT));
        // Must come before ReplyTimeout is asked for below, so that the wait uses the chosen
        // entry.
        timeouts->SetCurSel(1);
        // Counted before sending: the request adds one row and the missing reply another, hence
        // rows + 2. The limit on the wait keeps a failing run from hanging.
        const std::size_t rows = monitor.Log().size();
        main.m_exchange.Sent(meter::MC_READ_ENERGY, energy, meter::Exchange::Clock::now(),
                             monitor.ReplyTimeout(meter::MC_READ_ENERGY));
        monitor.Sent(energy, meter::MC_READ_ENERGY);
        EXPECT_TRUE(dt::RunEventsUntil([&] { return monitor.Log().size() == rows + 2; }, 20000));
        // Paused before collecting, because the button reads "Resume" only in that state.
        Click(monitor, IDC_TRAFFIC_PAUSE);
        collect(monitor);
        auto* list = static_cast<CListCtrl*>(monitor.GetDlgItem(IDC_TRAFFIC_LIST));
        for (int column = 0; column < list->GetColumnCount(); ++column) {
            // Zeroed, so a column whose text could not be read gives an empty heading instead of
            // stray bytes.
            char heading[64] = {};
            LVCOLUMN info{};
            info.mask = LVCF_TEXT;
            info.pszText = heading;
            info.cchTextMax = sizeof heading;
            list->GetColumn(column, &info);
            seen.emplace_back(heading);
        }
        // Takes the cells from the log, row by row and column by column, so each becomes a text of
        // its own in seen.
        for (std::size_t row = 0; row < monitor.Log().size(); ++row) {
            for (std::size_t column = 0; column < korvane::ui::kTrafficColumns; ++column)
                seen.push_back(
                    monitor.Log().CellText(row, static_cast<korvane::ui::TrafficColumn>(column)));
        }
        Click(monitor, IDC_TRAFFIC_SAVE);
        Click(monitor, IDC_TRAFFIC_SAVE);
        // Read after the second save. If no file was written the text is empty, and the check for
        // the CSV heading line fails.
        std::ifstream saved(dir.path() + "/log.csv");
        seen.emplace_back(std::istreambuf_iterator<char>(saved), std::istreambuf_iterator<char>());
        monitor.DestroyWindow();
        main.EndDialog(IDOK);
    };
    {
        CKorvaneDlg main;
        EXPECT_EQ(main.DoModal(), IDOK);
    }
    // The hook refers to seen and savePaths, so it is removed while they still exist.
    dt::SetFileDialogHook(nullptr);
    // Boxes are recorded throughout the run, so they are added once the dialog has closed.
    for (const auto& box : boxes.boxes) {
        seen.push_back(box.text);
        seen.push_back(box.caption);
    }

    std::string all;
    for (const std::string& text : seen) {
        EXPECT_FALSE(HasChinese(text)) << text;
        // The line feed between texts lets an expected entry such as "\nClosed\n" match only a
        // complete text, and lets "Time\nDir\nBytes\nMeaning" check the headings' order as well.
        all += text + "\n";
    }
    // What the window says in English, in places of each kind.
    for (const char* expected : {"Simple Meter Tool",
                                 "Read energy",
                                 "&About Korvane...",
                                 "&Move",
                                 "Copyright (C) 2026",
                                 "Open the serial port first!",
                                 "Enter a repeat interval",
                                 "Send a meter command",
                                 "Resume",
                                 "Auto",
                                 "Time\nDir\nBytes\nMeaning",
                                 "\nOpened meter 9600 NONE\n",
                                 "\nClosed\n",
                                 "TX",
                                 "RX",
                                 "Read energy meter 1",
                                 "Set baud 2400 meter 1",
                                 "Read number all meters",
                                 "Read holding register 0x0004",
                                 "Read input register 0x0005",
                                 "Write registers 0x0010",
                                 "Vendor command 0x05",
                                 "Function 0x2B",
                                 "Failed (exception 02)",
                                 "CRC error",
                                 "too short",
                                 "no command sent",
                                 "echo",
                                 "no reply",
                                 "123.45",
                                 "\nOK\n",
                                 "\nFailed\n",
                                 "CSV files (*.csv)",
                                 "traffic-",
                                 "Could not save: the folder does not exist.",
                                 "Time,Dir,Bytes,Meaning\r\n"}) {
        // Finding no Chinese would also hold for a window that showed nothing, so these texts
        // prove that each state was really reached. On failure everything collected is printed.
        EXPECT_NE(all.find(expected), std::string::npos) << expected << "\nin:\n" << all;
    }
}

}  // namespace korvane_english_window
