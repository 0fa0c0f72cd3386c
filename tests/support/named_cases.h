// Parameterised cases named by their label, so that a failure names the
// case and --gtest_filter='*/NAME' runs it alone.
#pragma once

#include <cctype>
#include <gtest/gtest.h>
#include <string>
#include <tuple>

// The case name of a label: its words capitalised and joined, everything
// but letters and digits left out ("forward, errcode 3" is
// "ForwardErrcode3", "the host's queue" "TheHostsQueue").
inline std::string case_name(const std::string &label)
{
    std::string name;
    bool word_start = true;
    for (char c : label) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            word_start = false;
        } else if (c != '\'') { // "host's" is one word
            word_start = true;
        }
    }
    return name;
}

// Name generator for INSTANTIATE_TEST_SUITE_P: the case's `label` field.
struct LabelName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &param) const
    {
        return case_name(param.param.label);
    }
};

// Name generator for a Combine() of two tables: both labels, joined by "_".
struct LabelPairName {
    template <typename A, typename B>
    std::string operator()(const ::testing::TestParamInfo<std::tuple<A, B>> &param) const
    {
        return case_name(std::get<0>(param.param).label) + "_" +
               case_name(std::get<1>(param.param).label);
    }
};
