/*
 * Checks the sort order of sample names in a folder listing and which file a step forward or back
 * lands on. folderOf builds a listing from bare names sorted with nameLess, and neighbourName
 * turns the file found, or none, into a string that the row table can compare.
 */
#include "processor/SampleFolder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quenova
{
namespace
{
SampleFolder folderOf (std::vector<juce::String> names)
{
    // The cases hand in names in any order, such as C, A, B; the neighbour expectations need them
    // sorted.
    std::sort (names.begin(), names.end(), SampleFolder::nameLess);
    return { juce::File ("/samples"), std::move (names), {} };
}

juce::String neighbourName (const SampleFolder& folder, const char* current, int direction)
{
    const auto found = folder.neighbour (juce::File ("/samples").getChildFile (current), direction);
    return found ? found->getFileName() : juce::String ("(none)");
}
} // namespace

TEST (SampleFolder, NamesSortNaturallyIgnoringCaseWithAFixedOrderForTies)
{
    EXPECT_EQ (folderOf ({ "kick10.wav", "Kick2.wav", "kick1.wav" }).names,
               (std::vector<juce::String> { "kick1.wav", "Kick2.wav", "kick10.wav" }));

    // Case and leading zeros alone: ordered by code points, whatever order they came in.
    const std::vector<juce::String> ties { "A1.wav", "a01.wav", "a1.wav" };
    auto reversed = ties;
    // std::sort keeps no order between names that compare equal, so both inputs agree only if
    // nameLess ranks the three ties.
    std::reverse (reversed.begin(), reversed.end());
    EXPECT_EQ (folderOf (ties).names, folderOf (reversed).names);
    EXPECT_TRUE (SampleFolder::nameLess ("A1.wav", "a1.wav"));
    // A name is not less than itself, which std::sort requires of its comparison.
    EXPECT_FALSE (SampleFolder::nameLess ("a1.wav", "a1.wav"));
}

TEST (SampleFolder, NeighboursWrapAtBothEndsAndSurviveAMissingCurrentFile)
{
    const auto abc = folderOf ({ "C.wav", "A.wav", "B.wav" });
    const auto gap = folderOf ({ "A.wav", "B1.wav", "B3.wav" });

    // The gap rows start from a name that is not listed: B2 steps to B3 or B1, Z lies past the end
    // and wraps to A, 0 lies before A and wraps back to B3.
    const struct { const SampleFolder& folder; const char* current; int direction; const char* expected; } rows[] = {
        { abc, "B.wav", 1, "C.wav" },
        { abc, "B.wav", -1, "A.wav" },
        { abc, "C.wav", 1, "A.wav" },
        { abc, "A.wav", -1, "C.wav" },
        { gap, "B2.wav", 1, "B3.wav" },
        { gap, "B2.wav", -1, "B1.wav" },
        { gap, "Z.wav", 1, "A.wav" },
        { gap, "0.wav", -1, "B3.wav" },
        { abc, "B.wav", 2, "(none)" },
    };

    for (const auto& row : rows)
        EXPECT_EQ (neighbourName (row.folder, row.current, row.direction), row.expected)
            << row.current << " " << row.direction;
}

TEST (SampleFolder, OnlyAnotherFileMakesAFolderNavigable)
{
    const auto current = juce::File ("/samples/only.wav");

    EXPECT_FALSE (folderOf ({}).canNavigate (current));
    EXPECT_FALSE (folderOf ({ "only.wav" }).canNavigate (current));
    EXPECT_EQ (neighbourName (folderOf ({ "only.wav" }), "only.wav", 1), "(none)");
    // A name that differs in case alone counts as another file.
    EXPECT_TRUE (folderOf ({ "Only.wav" }).canNavigate (current));
    EXPECT_TRUE (folderOf ({ "only.wav", "other.wav" }).canNavigate (current));
    EXPECT_EQ (neighbourName (folderOf ({ "other.wav" }), "only.wav", -1), "other.wav");
}
} // namespace quenova
