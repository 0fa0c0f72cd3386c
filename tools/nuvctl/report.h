// What nuvctl reports, kept as sections of labelled items so that one
// report prints either as aligned text for a person or as JSON for a
// script.
#pragma once

#include <cstdio>

#include "tools/json/json_text.h"
#include <string>
#include <utility>
#include <vector>

// One item: `label` and `text` for the text form, `key` and `json` (a JSON
// value written out: "true", "12", "\"text\"", "[1,2]", "null") for the
// JSON form. An item with an empty key is left out of the JSON form, one
// with an empty text out of the text form; one with an empty label
// continues the item above it in the text form.
struct ReportItem {
    std::string label;
    std::string text;
    std::string key;
    std::string json;
};

struct ReportSection {
    std::string title; // the text form's heading
    std::string key;   // the JSON form's member name
    std::vector<ReportItem> items;
};

using Report = std::vector<ReportSection>;

// Adds one item to `section`.
void report_add(ReportSection &section, const std::string &label, const std::string &text,
                const std::string &key, const std::string &json);

// Adds an item whose JSON value is null, and beside it the member
// KEY_reason with `reason`: why there is no value.
void report_add_null(ReportSection &section, const std::string &label, const std::string &text,
                     const std::string &key, const std::string &reason);

// The text form: each section's title, then its items, labels aligned.
void report_print_text(const Report &report, FILE *out);
// The JSON form: one object with one member per section.
void report_print_json(const Report &report, FILE *out);
