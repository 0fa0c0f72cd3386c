/*
 * Builds a report item by item and prints it in one of two forms. The add functions append in call
 * order and both printers keep that order. The text printer goes by each item's text and the JSON
 * printer by its key, so an item can show in one form or in both.
 */
#include "tools/nuvctl/report.h"

#include <algorithm>

void report_add(ReportSection &section, const std::string &label, const std::string &text,
                const std::string &key, const std::string &json)
{
    section.items.push_back(ReportItem{label, text, key, json});
}

void report_add_null(ReportSection &section, const std::string &label, const std::string &text,
                     const std::string &key, const std::string &reason)
{
    report_add(section, label, text, key, "null");
    // With no text, this second item stays out of the text form: for key "x", only the JSON form
    // gains the member "x_reason".
    report_add(section, "", "", key + "_reason", json_quote(reason));
}

void report_print_text(const Report &report, FILE *out)
{
    // Taken over all sections, so that the texts line up through the whole report.
    size_t width = 0;
    for (const ReportSection &s : report) {
        for (const ReportItem &i : s.items)
            width = std::max(width, i.label.size());
    }
    for (const ReportSection &s : report) {
        fprintf(out, "%s\n", s.title.c_str());
        for (const ReportItem &i : s.items) {
            if (!i.text.empty())
                fprintf(out, "  %-*s  %s\n", static_cast<int>(width), i.label.c_str(),
                        i.text.c_str());
        }
    }
}

void report_print_json(const Report &report, FILE *out)
{
    std::vector<std::pair<std::string, std::string>> sections;
    for (const ReportSection &s : report) {
        std::vector<std::pair<std::string, std::string>> members;
        for (const ReportItem &i : s.items) {
            if (!i.key.empty())
                members.emplace_back(i.key, i.json);
        }
        sections.emplace_back(s.key, json_object(members));
    }
    fprintf(out, "%s\n", json_object(sections).c_str());
}
