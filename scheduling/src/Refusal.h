// How the module refuses a setting: std::invalid_argument, every message
// worded alike, "<field> must be <rule>, not <value>", with durations as
// FormatDuration writes them. Only a refusal allocates: the text is built
// once a check has failed.

#ifndef LUMETH_TIME_SCHEDULING_SRC_REFUSAL_H_
#define LUMETH_TIME_SCHEDULING_SRC_REFUSAL_H_

#include <Lumeth/Time/Clock.h>
#include <Lumeth/Time/Format.h>

#include <charconv>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

namespace Lumeth {
namespace Time {
namespace Scheduling {

[[noreturn]] inline void Refuse(const std::string& field, const std::string& rule,
                                const std::string& value) {
  throw std::invalid_argument(field + " must be " + rule + ", not " + value);
}

// A duration of a message.
inline std::string Text(Duration value) { return FormatDuration(value); }

// A number of a message, in its shortest form that reads back exactly
// ("0.999", "nan", "inf").
inline std::string Text(double value) {
  char text[32];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  return written.ec == std::errc() ? std::string(text, written.ptr) : std::to_string(value);
}

// An enumerator that is none of its enum's, by its number.
template <typename Enum, typename = std::enable_if_t<std::is_enum_v<Enum>>>
std::string Text(Enum value) {
  return std::to_string(
      static_cast<long long>(static_cast<std::underlying_type_t<Enum>>(value)));
}

}  // namespace Scheduling
}  // namespace Time
}  // namespace Lumeth

#endif  // LUMETH_TIME_SCHEDULING_SRC_REFUSAL_H_
