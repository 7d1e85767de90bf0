// The window's language: chosen from the desktop's settings, every text in both languages,
// and every text fitting its control.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/dialog/framework.h"
#include "platform/dialog/resources.h"
#include "platform/dialog/testing.h"
#include "platform/dialog/ui_language.h"
#include "tests/ui/ui_test_support.h"
#include "ui/command_controls.h"
#include "ui/korvane_dlg.h"
#include "ui/resource.h"
#include "ui/ui_text.h"

namespace {

namespace dialog = korvane::dialog;
namespace dt = korvane::dialog::testing;
using dialog::kChineseLanguage;
using dialog::kEnglishLanguage;
using dialog::LANGID;

// Switches the language for a scope.
class ScopedLanguage {
public:
    explicit ScopedLanguage(LANGID language) : m_previous(dialog::UILanguage()) {
        dialog::SetUILanguage(language);
    }
    ~ScopedLanguage() { dialog::SetUILanguage(m_previous); }
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;

private:
    LANGID m_previous;
};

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
        const auto read = [&c](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        std::string described;
        for (const auto& [name, value] : c.env)
            described += name + "=" + value + " ";
        EXPECT_EQ(dialog::LanguageFromEnvironment(read), c.expected) << described;
    }
}

TEST(ResourceLanguage, LookupsSeeTheirLanguageAndNeutralModulesOnly) {
    // Numbers above the tool's, which the next test scans.
    constexpr UINT kNeutral = 0xFF01, kBoth = 0xFF02, kChineseOnly = 0xFF03;
    static constexpr dialog::StringResource neutral[] = {{kNeutral, "n"}};
    static constexpr dialog::StringResource chinese[] = {{kBoth, "中"}, {kChineseOnly, "只"}};
    static constexpr dialog::StringResource english[] = {{kBoth, "en"}};
    static const dialog::ResourceModule modules[] = {
        {.strings = neutral},
        {.strings = chinese, .language = kChineseLanguage},
        {.strings = english, .language = kEnglishLanguage},
    };
    static const bool registered = [] {
        for (const auto& module : modules)
            dialog::RegisterResourceModule(module);
        return true;
    }();
    ASSERT_TRUE(registered);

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
        CString loaded;
        EXPECT_FALSE(loaded.LoadString(kChineseOnly));
        EXPECT_TRUE(loaded.IsEmpty());
    }
}

// Code points of Chinese characters and full-width punctuation in UTF-8 text.
bool HasChinese(std::string_view text) {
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
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if ((code >= 0x2E80 && code <= 0x9FFF) || (code >= 0xFF00 && code <= 0xFFEF))
            return true;
        i += length;
    }
    return false;
}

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
    for (auto [language, strings, dialogs] :
         {std::tuple{kChineseLanguage, &chinese, &chineseDialogs},
          std::tuple{kEnglishLanguage, &english, &englishDialogs}}) {
        ScopedLanguage scoped(language);
        for (UINT id = 0; id < 0xFF00; ++id) {
            if (const char* text = dialog::FindString(id))
                (*strings)[id] = text;
            if (const auto* found = dialog::FindDialogTemplate(id))
                (*dialogs)[id] = found;
        }
    }
    ASSERT_TRUE(chinese.contains(IDS_OPEN_FAILED));
    for (const auto& [id, text] : chinese) {
        ASSERT_TRUE(english.contains(id)) << "string " << id << " has no English: " << text;
        EXPECT_FALSE(english[id].empty()) << "string " << id;
        EXPECT_FALSE(HasChinese(english[id])) << "string " << id << ": " << english[id];
    }
    for (const auto& [id, text] : english)
        EXPECT_TRUE(chinese.contains(id)) << "string " << id << " has no Chinese: " << text;

    ASSERT_EQ(chineseDialogs.size(), englishDialogs.size());
    for (const auto& [id, zh] : chineseDialogs) {
        ASSERT_TRUE(englishDialogs.contains(id)) << "dialog " << id;
        const dialog::DialogTemplate& en = *englishDialogs[id];
        EXPECT_NE(&en, zh);
        EXPECT_FALSE(HasChinese(en.caption)) << en.caption;
        EXPECT_EQ(std::tie(en.x, en.y, en.cx, en.cy, en.style, en.exStyle, en.pointSize),
                  std::tie(zh->x, zh->y, zh->cx, zh->cy, zh->style, zh->exStyle, zh->pointSize));
        EXPECT_STREQ(en.fontName, zh->fontName);
        ASSERT_EQ(en.controls.size(), zh->controls.size()) << "dialog " << id;
        for (std::size_t i = 0; i < en.controls.size(); ++i) {
            const auto& a = en.controls[i];
            const auto& b = zh->controls[i];
            EXPECT_EQ(std::tie(a.id, a.kind, a.x, a.y, a.cy, a.style, a.image),
                      std::tie(b.id, b.kind, b.x, b.y, b.cy, b.style, b.image))
                << "dialog " << id << " control " << i;
            // Only the result labels are wider, for "Failed".
            const bool result = std::ranges::any_of(
                kCommandControls, [&](const CommandControls& c) { return c.result == a.id; });
            if (id != IDD_KORVANE_DIALOG || a.kind != dialog::ControlKind::Static || !result) {
                EXPECT_EQ(a.cx, b.cx) << "dialog " << id << " control " << i;
            }
            EXPECT_FALSE(HasChinese(a.text)) << "dialog " << id << ": " << a.text;
        }
    }
}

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
    ASSERT_FALSE(controls.empty()) << where;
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
        for (std::size_t k = i + 1; k < controls.size(); ++k) {
            if (!controls[i]->IsWindowVisible() || !controls[k]->IsWindowVisible())
                continue;
            EXPECT_FALSE(Overlap(dt::ControlRect(*controls[i]), dt::ControlRect(*controls[k])))
                << where << " controls " << controls[i]->GetDlgCtrlID() << " and "
                << controls[k]->GetDlgCtrlID();
        }
    }
}

class TextFit : public ::testing::TestWithParam<LANGID> {
protected:
    ScopedLanguage language{GetParam()};
    std::string name = GetParam() == kEnglishLanguage ? "English" : "Chinese";
    korvane::uitest::BoxRecorder boxes;
    korvane::uitest::DialogScript script;
};

TEST_P(TextFit, EveryTextOfEveryWindowFitsItsControl) {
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
        for (UINT verdict : {IDS_RESULT_SUCCESS, IDS_RESULT_FAILURE}) {
            for (const CommandControls& command : kCommandControls)
                main.SetDlgItemText(command.result, UiText(verdict));
            ExpectTextsFit(main, name + " main dialog with results");
        }
        main.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
        main.SendMessage(WM_SYSCOMMAND, IDM_TRAFFIC_MONITOR, 0);
        ExpectTextsFit(main.m_dlgMonitor, name + " traffic monitor");
        main.m_dlgMonitor.DestroyWindow();
        main.EndDialog(IDOK);
    };
    CKorvaneDlg main;
    EXPECT_EQ(main.DoModal(), IDOK);
    EXPECT_TRUE(aboutShown);
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, TextFit,
                         ::testing::Values(kChineseLanguage, kEnglishLanguage),
                         [](const auto& info) {
                             return info.param == kEnglishLanguage ? "English" : "Chinese";
                         });

}  // namespace
