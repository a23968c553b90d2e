// A study's typed result, whichever study it is: what the writers take, read once from the
// study's object (its JSON, the file format). It holds the result of the study's own type, which
// only that study's module looks into; everyone else sees the part every study has.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "study_result.h"
#include "survey_error.h"

namespace survey {

class typed_study_t {
public:
    typed_study_t() = default;
    template <typename T>
    typed_study_t(T result) : held_(std::make_shared<const holder_t<T>>(std::move(result)))
    {
    }

    const study_common_t& common() const { return held_->common(); }
    const instrument_part_t* instrument() const { return held_->instrument(); }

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

}  // namespace survey
