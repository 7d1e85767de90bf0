/*
 * Turns environment variables or a Windows language id into one of two languages, Chinese or
 * English. Both public functions ask ForcedLanguage first, and only without an answer do they look
 * at locale names or at the id. Nothing is kept between calls, so each call reads the variables
 * anew through the caller's reader.
 */
#include "platform/dialog/ui_language.h"

#include <optional>
#include <string_view>

namespace korvane::dialog {
namespace {

// The language part of a locale name, language[_territory][.codeset][@modifier].
std::string_view LanguagePart(std::string_view locale) {
    // Without a separator the position is npos and the whole name stays: "zh_CN.UTF-8" gives "zh",
    // "C" stays "C".
    return locale.substr(0, locale.find_first_of("_.@"));
}

// Chinese or English for a locale we have a language for; nullopt for any other.
std::optional<LANGID> KnownLanguage(std::string_view locale) {
    const std::string_view language = LanguagePart(locale);
    if (language == "zh" || language == "C" || language == "POSIX")
        return kChineseLanguage;
    if (language == "en")
        return kEnglishLanguage;
    return std::nullopt;
}

LANGID FromPreferenceList(std::string_view list) {
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        if (const auto language = KnownLanguage(list.substr(0, colon)))
            return *language;
        // Without a colon the list becomes empty, which ends the loop.
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
    return kEnglishLanguage;
}

std::optional<LANGID> ForcedLanguage(const EnvironmentReader& read) {
    if (const char* forced = read("KORVANE_LANG")) {
        const std::string_view choice = forced;
        if (choice == "zh")
            return kChineseLanguage;
        if (choice == "en")
            return kEnglishLanguage;
    }
    return std::nullopt;
}

}  // namespace

LANGID LanguageFromEnvironment(const EnvironmentReader& read) {
    if (const auto forced = ForcedLanguage(read))
        return *forced;
    if (const char* list = read("LANGUAGE"); list && *list)
        return FromPreferenceList(list);
    // The first non-empty value decides even if its language is unknown: LC_ALL=de_DE gives
    // English, and LANG is not read.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* locale = read(name);
        if (locale && *locale)
            return KnownLanguage(locale).value_or(kEnglishLanguage);
    }
    return kChineseLanguage;
}

LANGID LanguageFromUserInterface(const EnvironmentReader& read, LANGID userLanguage) {
    if (const auto forced = ForcedLanguage(read))
        return *forced;
    // The low ten bits are the primary language, the rest the region: 0x0804 and 0x0404 both leave
    // 0x004.
    constexpr LANGID kPrimaryMask = 0x03FF;
    return (userLanguage & kPrimaryMask) == (kChineseLanguage & kPrimaryMask) ? kChineseLanguage
                                                                              : kEnglishLanguage;
}

}  // namespace korvane::dialog
