// A study's typed result, whichever study it is: what the writers take, read once from the
// study's object (its JSON, the file format). It holds the result of the study's own type, which
// only that study's module looks into; everyone else sees the part every study has.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "study_result.h"
#include "survey_error.h"

namespace survey {

// Where imported figures came from; the study then measured nothing and the machine is unknown.
struct import_source_t {
    std::string source;    // the file's name as given
    std::string format;    // app/import.h matrix_formats()
    std::string checksum;  // of the file's bytes
    std::string name;      // --name of the machine, may be empty
};

// Each result type says which cores it ran on (its recorded settings; empty where a file names
// none) by a function `recorded_cores(const T&)` beside it, which the holder below finds.
class typed_study_t {
public:
    typed_study_t() = default;
    template <typename T>
    typed_study_t(T result) : held_(std::make_shared<const holder_t<T>>(std::move(result)))
    {
    }

    const study_common_t& common() const { return held_->common(); }
    const instrument_part_t* instrument() const { return held_->instrument(); }
    // Where its figures came from when it measured none; nullptr for a measured study.
    const import_source_t* imported() const { return held_->imported(); }
    std::vector<int> cores() const { return held_->cores(); }

    // The result as the type T, or nullptr when it is another study's.
    template <typename T>
    const T* as() const
    {
        const auto* h = dynamic_cast<const holder_t<T>*>(held_.get());
        return h != nullptr ? &h->value : nullptr;
    }

private:
    struct base_t {
        virtual ~base_t() = default;
        virtual const study_common_t& common() const = 0;
        virtual const instrument_part_t* instrument() const = 0;
        virtual const import_source_t* imported() const = 0;
        virtual std::vector<int> cores() const = 0;
    };
    template <typename T>
    struct holder_t : base_t {
        explicit holder_t(T v) : value(std::move(v)) {}
        const study_common_t& common() const override { return value.common; }
        const instrument_part_t* instrument() const override
        {
            if constexpr (requires { value.instrument; })
                return &value.instrument;
            else
                return nullptr;
        }
        const import_source_t* imported() const override
        {
            if constexpr (requires { value.imported; })
                return value.imported ? &*value.imported : nullptr;
            else
                return nullptr;
        }
        std::vector<int> cores() const override { return recorded_cores(value); }
        T value;
    };
    // Shared: a copy for a worker thread (a drawing that a stop may abandon) copies no matrix.
    std::shared_ptr<const base_t> held_;
};

inline const study_common_t& common_of(const typed_study_t& study)
{
    return study.common();
}

// The result as the study's own type, or nullptr when it is another study's.
template <typename T>
const T* result_as(const typed_study_t& study)
{
    return study.as<T>();
}

// The same where it must be of that type: a registry entry's writers are given only their own
// study's result. Throws survey_error otherwise.
template <typename T>
const T& result_of(const typed_study_t& study)
{
    const T* r = study.as<T>();
    if (r == nullptr)
        throw survey_error("a writer was given another study's result (" + study.common().study + ")");
    return *r;
}

// A result document as the writers take it: the document itself (schema, command, conditions,
// and each study's object as it is written) and each study's typed result by its name, read once
// from its object.
struct survey_document_t {
    nlohmann::json json;
    std::map<std::string, typed_study_t> studies;
};

// Where a document's figures came from when it imported them (its first imported study's source);
// nullptr for a measured document.
inline const import_source_t* imported_source(const survey_document_t& document)
{
    for (const auto& [name, study] : document.studies)
        if (const import_source_t* imported = study.imported())
            return imported;
    return nullptr;
}

}  // namespace survey
