/*
 * Turns a loosely typed value into an int64 plus a success flag. The std::any overload tries the
 * integer types one by one, then the floating-point types, and passes a held JSON value to the
 * second overload, which chooses by JSON type. Both send floating-point numbers through the same
 * truncation, so their limits agree.
 */
#include "brindle/pkg/types/toInt.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace brindle::types {
namespace {

// Truncation toward zero; values outside the int64 range saturate instead of
// invoking undefined behaviour.
int64_t truncate(double d) {
    // NaN compares false with both limits below and would otherwise reach the cast, which is
    // undefined for it.
    if (std::isnan(d)) return 0;
    // As a double this literal rounds up to 2^63, so >= catches the first value that no longer
    // fits.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

template <class T>
bool tryInt(const std::any& v, int64_t& out) {
    if (const T* p = std::any_cast<T>(&v)) {
        out = static_cast<int64_t>(*p);
        return true;
    }
    return false;
}

}  // namespace

std::pair<int64_t, bool> ToInt(const std::any& value) {
    int64_t out = 0;
    // any_cast matches the exact type only, so a bool or a plain char matches none of these. long
    // long is listed beside int64_t because the two are distinct types on some platforms.
    if (tryInt<int8_t>(value, out) || tryInt<int16_t>(value, out) || tryInt<int32_t>(value, out) ||
        tryInt<int64_t>(value, out) || tryInt<uint8_t>(value, out) || tryInt<uint16_t>(value, out) ||
        tryInt<uint32_t>(value, out) || tryInt<uint64_t>(value, out) || tryInt<long long>(value, out) ||
        tryInt<unsigned long long>(value, out)) {
        return {out, true};
    }
    if (const float* f = std::any_cast<float>(&value)) return {truncate(*f), true};
    if (const double* d = std::any_cast<double>(&value)) return {truncate(*d), true};
    if (const nlohmann::json* j = std::any_cast<nlohmann::json>(&value)) return ToInt(*j);
    return {0, false};
}

std::pair<int64_t, bool> ToInt(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer:
            return {value.get<int64_t>(), true};
        case nlohmann::json::value_t::number_unsigned:
            return {static_cast<int64_t>(value.get<uint64_t>()), true};
        case nlohmann::json::value_t::number_float:
            return {truncate(value.get<double>()), true};
        default:
            return {0, false};
    }
}

}  // namespace brindle::types
