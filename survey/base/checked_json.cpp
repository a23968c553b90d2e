/*
 * Walks a JSON document with the path of each value at hand, and turns a mismatch into a
 * document_error that names that path. member_of and optional_member_of go down one key and
 * lengthen the path, the `_of` readers test the type before they convert, and the `_in` readers
 * chain the two steps. A place only points into the document, so the document must outlive it and
 * stay unchanged meanwhile.
 */
#include "checked_json.h"

#include <algorithm>

#include <cmath>
#include <cstdint>

namespace survey {

using nlohmann::json;

namespace {

const char* kind_of(const json& v)
{
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "a list";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "true or false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    default: return "something else";
    }
}

std::string place_name(const json_place_t& at)
{
    // The root has an empty path, which would leave a message starting with a bare colon.
    return at.path.empty() ? "the document" : at.path;
}

}  // namespace

void expected(const json_place_t& at, const std::string& what)
{
    throw document_error(place_name(at) + ": expected " + what + ", found " + kind_of(*at.value));
}

void malformed(const json_place_t& at, const std::string& what)
{
    throw document_error(place_name(at) + ": expected " + what);
}

json_place_t member_of(const json_place_t& at, const std::string& key)
{
    if (!at.value->is_object())
        expected(at, "an object");
    const auto it = at.value->find(key);
    // A key of the root stands alone ("studies"); a deeper one is joined with a dot
    // ("studies.contention").
    const std::string path = at.path.empty() ? key : at.path + "." + key;
    if (it == at.value->end())
        throw document_error(path + ": missing");
    return {&*it, path};
}

std::optional<json_place_t> optional_member_of(const json_place_t& at, const std::string& key)
{
    if (!at.value->is_object())
        expected(at, "an object");
    const auto it = at.value->find(key);
    if (it == at.value->end() || it->is_null())
        return std::nullopt;
    return json_place_t{&*it, at.path.empty() ? key : at.path + "." + key};
}

double number_of(const json_place_t& at)
{
    // NaN and infinity are refused too, so arithmetic on the result starts from a finite value.
    if (!at.value->is_number() || !std::isfinite(at.value->get<double>()))
        expected(at, "a number");
    return at.value->get<double>();
}

int64_t integer_of(const json_place_t& at)
{
    if (at.value->is_number_integer() || at.value->is_number_unsigned())
        return at.value->get<int64_t>();
    // A whole number written as 4.0 is still a count.
    if (at.value->is_number_float()) {
        const double v = at.value->get<double>();
        // 9e15 lies just below 2^53, up to which a double holds whole numbers exactly, so the cast
        // neither rounds nor overflows: 4.0 gives 4, while 4.5 and 1e16 are refused.
        if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 9e15)
            return static_cast<int64_t>(v);
    }
    // expected() is declared noreturn, so no return has to follow.
    expected(at, "a whole number");
}

std::string text_of(const json_place_t& at)
{
    if (!at.value->is_string())
        expected(at, "a string");
    return at.value->get<std::string>();
}

bool flag_of(const json_place_t& at)
{
    if (!at.value->is_boolean())
        expected(at, "true or false");
    return at.value->get<bool>();
}

const json& object_of(const json_place_t& at)
{
    if (!at.value->is_object())
        expected(at, "an object");
    return *at.value;
}

double number_in(const json_place_t& at, const std::string& key)
{
    return number_of(member_of(at, key));
}

int64_t integer_in(const json_place_t& at, const std::string& key)
{
    return integer_of(member_of(at, key));
}

int int_in(const json_place_t& at, const std::string& key)
{
    const json_place_t place = member_of(at, key);
    const int64_t v = integer_of(place);
    // Tested while still 64 bits wide: 3000000000 is refused here, where the cast alone would turn
    // it into another number.
    if (v < INT32_MIN || v > INT32_MAX)
        malformed(place, "a whole number of at most 10 digits");
    return static_cast<int>(v);
}

std::string text_in(const json_place_t& at, const std::string& key)
{
    return text_of(member_of(at, key));
}

bool flag_in(const json_place_t& at, const std::string& key)
{
    return flag_of(member_of(at, key));
}

std::optional<double> number_or_null(const json_place_t& at)
{
    if (at.value->is_null())
        return std::nullopt;
    return number_of(at);
}

std::optional<double> optional_number_of(const json_place_t& at, const std::string& key)
{
    const std::optional<json_place_t> v = optional_member_of(at, key);
    // Only a missing or null member gives nothing; a string there still throws.
    return v ? std::optional<double>(number_of(*v)) : std::nullopt;
}

json json_or_null(const std::optional<double>& v)
{
    return v ? json(*v) : json(nullptr);
}

std::vector<int> int_list_of(const json_place_t& at)
{
    return list_of<int>(at, [](const json_place_t& e) { return static_cast<int>(integer_of(e)); });
}

std::vector<int> core_list_of(const json_place_t& at)
{
    std::vector<int> cores = int_list_of(at);
    // The copy is sorted so that the smallest number comes first and equal ones lie side by side,
    // while the caller gets the order of the document. [3, 1, 3] sorts to 1, 3, 3 and is refused
    // for core 3; [3, 1] is returned as it is.
    std::vector<int> seen = cores;
    std::sort(seen.begin(), seen.end());
    if (!seen.empty() && seen.front() < 0)
        malformed(at, "core numbers of 0 or more, not " + std::to_string(seen.front()));
    if (const auto twice = std::adjacent_find(seen.begin(), seen.end()); twice != seen.end())
        malformed(at, "each core once, not core " + std::to_string(*twice) + " twice");
    return cores;
}

std::vector<std::string> text_list_of(const json_place_t& at)
{
    return list_of<std::string>(at, text_of);
}

std::vector<std::vector<int>> int_lists_of(const json_place_t& at)
{
    return list_of<std::vector<int>>(at, int_list_of);
}

}  // namespace survey
