/*
 * Renders a Record by passing its fields to a JsonLine in a fixed order. Empty strings, unset
 * optionals and an empty value still write their key, with null.
 */
#include "cli/output/record.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cli/output/exit_status.h"
#include "cli/output/json_line.h"
#include "meter/time_text.h"

namespace korvane::cli {

// Record uses this as the default for its time, so the stamp tells when the record was made, not
// when Json ran.
std::string TimeStamp() {
    return meter::IsoTimeText(std::chrono::system_clock::now());
}

std::string Record::Json() const {
    JsonLine line;
    const auto text_or_null = [&](std::string_view key, const std::string& value) {
        if (value.empty())
            line.AddNull(key);
        else
            line.Add(key, value);
    };
    line.Add("time", time)
        .Add("port", port)
        .Add("baud", baud)
        .Add("parity", meter::LineParityName(parity));
    // Only an unset address becomes null; address 0 is written as a number.
    if (address)
        line.Add("address", *address);
    else
        line.AddNull("address");
    text_or_null("register", register_number);
    text_or_null("type", type);
    text_or_null("order", order);
    // StatusWord gives "failed" for PortFailed, Usage and Interrupted as well as Failed, so the
    // error text has to tell them apart.
    line.Add("command", command).Add("status", StatusWord(result));
    // Narrowed to float so that a single-precision reading is printed with its short digits, not
    // those of its double form.
    if (const auto* number = std::get_if<double>(&value))
        line.AddFloat("value", static_cast<float>(*number));
    else if (const auto* exact = std::get_if<NumberText>(&value))
        line.AddNumberText("value", exact->text);
    else if (const auto* name = std::get_if<std::string>(&value))
        line.Add("value", *name);
    else
        line.AddNull("value");
    text_or_null("unit", unit);
    text_or_null("text", text);
    text_or_null("request", request);
    text_or_null("reply", reply);
    if (elapsed_ms)
        line.AddMillis("elapsed_ms", *elapsed_ms);
    else
        line.AddNull("elapsed_ms");
    text_or_null("error", error);
    return line.Text();
}

}  // namespace korvane::cli
