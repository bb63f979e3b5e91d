// Delivery status notification requests (RFC 3461): what the envelope may ask the servers on
// the way to report, and the xtext form in which such values travel.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ravenpost {

// An empty field asks nothing; any field set asks for an ORCPT on every recipient too.
struct TDsnRequest {
    // NOTIFY for every recipient: "never", or a comma list of success, failure and delay
    // (ASCII case ignored; see DsnNotifyValue).
    std::string Notify;
    // RET: "full" (the whole message comes back with a failure) or "hdrs" (its header only).
    std::string Return;
    // ENVID, as it is before xtext encoding (see IsDsnEnvelopeId).
    std::string EnvelopeId;

    bool Wanted() const { return !Notify.empty() || !Return.empty() || !EnvelopeId.empty(); }
};

// The longest ENVID a server must take, counted as sent (xtext).
inline constexpr std::size_t kMaxDsnEnvelopeIdLength = 100;

// What a person may give, for error lines: "needs " or "must be " goes in front.
inline constexpr char kDsnNotifyForms[] = "never, or a comma list of success, failure and delay";
inline constexpr char kDsnReturnForms[] = "full or hdrs";
inline constexpr char kDsnEnvelopeIdForms[] =
    "printable ASCII of at most 100 characters as sent (a blank, + or = counts three)";

// RFC 3461 section 4: every byte outside 33..126, and '+' and '=', as "+XX" (upper-case hex).
std::string XText(std::string_view text);

// NOTIFY as sent ("NEVER", "SUCCESS,DELAY"): "never" alone, or success, failure and delay,
// each at most once, separated by commas; ASCII case ignored. Empty when text is no such list.
std::string DsnNotifyValue(std::string_view text);
// RET as sent ("FULL" or "HDRS"); empty when text is neither (ASCII case ignored).
std::string DsnReturnValue(std::string_view text);
// Whether text can be an ENVID: not empty, printable ASCII (blanks included), and at most
// kMaxDsnEnvelopeIdLength characters once xtext-encoded.
bool IsDsnEnvelopeId(std::string_view text);

}  // namespace ravenpost
