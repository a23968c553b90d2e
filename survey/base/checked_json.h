// Reading a saved document field by field, where any field may be missing or of another type: each
// read names the place it reads ("studies.contention.points[3].ns_per_op"), and a field that is
// not what the schema says is one document_error naming that place, never an abort.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "survey_error.h"

namespace survey {

// "PLACE: expected a number" and the like; the reader of a file puts the file's name before it.
struct document_error : survey_error {
    using survey_error::survey_error;
};

// A value of a document and where it stands in it.
struct json_place_t {
    const nlohmann::json* value;
    std::string path;  // "" for the document itself
};

// The member `key` of an object; throws document_error when `at` is no object or lacks it.
json_place_t member_of(const json_place_t& at, const std::string& key);

// The member `key`, or nothing when the object lacks it or it is null; throws for no object.
std::optional<json_place_t> optional_member_of(const json_place_t& at, const std::string& key);

// The value as the type the name says; each throws document_error naming the place otherwise.
double number_of(const json_place_t& at);
int64_t integer_of(const json_place_t& at);
std::string text_of(const json_place_t& at);
bool flag_of(const json_place_t& at);
const nlohmann::json& object_of(const json_place_t& at);

// The same for the member `key` of an object: number_in(at, "ns") is number_of(member_of(at, "ns")).
double number_in(const json_place_t& at, const std::string& key);
int64_t integer_in(const json_place_t& at, const std::string& key);
int int_in(const json_place_t& at, const std::string& key);  // a whole number that fits an int
std::string text_in(const json_place_t& at, const std::string& key);
bool flag_in(const json_place_t& at, const std::string& key);

// A number, or nothing for null (the survey writes null for a figure that was not measured).
std::optional<double> number_or_null(const json_place_t& at);

// The number at member `key`, or nothing when it is missing or null.
std::optional<double> optional_number_of(const json_place_t& at, const std::string& key);

// The number, or null for nothing: the other way round.
nlohmann::json json_or_null(const std::optional<double>& v);

// Sets the member `key` of the object `j` to the value, or leaves it out for none.
template <typename T>
void put_if_any(nlohmann::json& j, const char* key, const std::optional<T>& v)
{
    if (v)
        j[key] = *v;
}

// Every element of an array, read with `read` at its own place ("points[3]").
template <typename T>
std::vector<T> list_of(const json_place_t& at, const std::function<T(const json_place_t&)>& read);

// The same for a member that may be missing: an empty list then.
template <typename T>
std::vector<T> optional_list_of(const json_place_t& at, const std::string& key,
                                const std::function<T(const json_place_t&)>& read)
{
    const std::optional<json_place_t> list = optional_member_of(at, key);
    return list ? list_of<T>(*list, read) : std::vector<T>{};
}

// Throws document_error "PLACE: expected WHAT, found KIND" for a value of another type.
[[noreturn]] void expected(const json_place_t& at, const std::string& what);

// Throws document_error "PLACE: expected WHAT" for a value of the right type but the wrong shape
// or content (a list of three where two belong).
[[noreturn]] void malformed(const json_place_t& at, const std::string& what);

template <typename T>
std::vector<T> list_of(const json_place_t& at, const std::function<T(const json_place_t&)>& read)
{
    if (!at.value->is_array())
        expected(at, "a list");
    std::vector<T> out;
    for (size_t i = 0; i < at.value->size(); ++i)
        out.push_back(read({&(*at.value)[i], at.path + "[" + std::to_string(i) + "]"}));
    return out;
}

// Readers of the plain element types, for list_of.
std::vector<int> int_list_of(const json_place_t& at);
// A list of core numbers: whole numbers of 0 or more, none twice.
std::vector<int> core_list_of(const json_place_t& at);
std::vector<std::string> text_list_of(const json_place_t& at);
std::vector<std::vector<int>> int_lists_of(const json_place_t& at);

}  // namespace survey
