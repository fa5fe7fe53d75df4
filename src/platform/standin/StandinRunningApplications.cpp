/*
 * Keeps a list of running applications in a tab-separated state file. Listing parses the file into
 * rows and hands out their application part, while activation parses it, changes the active flags
 * and writes all rows back. Parser and formatter must therefore agree on field order, the "-"
 * placeholder and the flag names, or an activation would damage the list.
 */
#include "StandinRunningApplications.h"

#include "StandinState.h"

#include <cstdlib>
#include <sstream>

namespace kiv {

const char* const StandinRunningApplications::kStateFileName = "running-apps";

namespace {

// The refusal flag is kept beside the application because callers of the list don't get it, yet it
// must survive a rewrite.
struct Line
{
    RunningApplication application;
    bool refuses = false;
};

std::optional<std::string> textField(const std::string& field)
{
    if (field == "-" || field.empty())
        return std::nullopt;
    return field;
}

std::vector<Line> readLines()
{
    std::vector<Line> lines;
    std::string text;
    if (!StandinState::read(StandinRunningApplications::kStateFileName, text))
        return lines;
    std::istringstream in(text);
    std::string row;
    while (std::getline(in, row))
    {
        if (row.empty() || row[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::istringstream cells(row);
        std::string cell;
        while (std::getline(cells, cell, '\t'))
            fields.push_back(cell);
        // Pads short rows with empty fields and drops extra ones, so the indexes 0 to 4 below
        // exist for any row.
        fields.resize(5);
        Line line;
        line.application.bundleIdentifier = textField(fields[0]);
        // Text that doesn't start with a number gives pid 0.
        line.application.processIdentifier = static_cast<int>(std::strtol(fields[1].c_str(), nullptr, 10));
        line.application.bundleURL = textField(fields[2]);
        line.application.executableURL = textField(fields[3]);
        std::istringstream flags(fields[4]);
        std::string flag;
        while (std::getline(flags, flag, ','))
        {
            flag = StandinState::trim(flag);
            if (flag == "hidden")
                line.application.hidden = true;
            else if (flag == "active")
                line.application.active = true;
            else if (flag == "refuse")
                line.refuses = true;
        }
        lines.push_back(line);
    }
    return lines;
}

// Writes what readLines parses. Comments, blank lines and unknown flags aren't held in the rows,
// so they don't appear in the output.
std::string formatLines(const std::vector<Line>& lines)
{
    std::ostringstream out;
    for (const Line& line : lines)
    {
        const RunningApplication& app = line.application;
        out << app.bundleIdentifier.value_or("-") << '\t' << app.processIdentifier << '\t'
            << app.bundleURL.value_or("-") << '\t' << app.executableURL.value_or("-") << '\t';
        std::string flags;
        if (app.hidden)
            flags += "hidden,";
        if (app.active)
            flags += "active,";
        if (line.refuses)
            flags += "refuse,";
        // Removes the last comma: "hidden,active," becomes "hidden,active".
        if (!flags.empty())
            flags.pop_back();
        out << flags << '\n';
    }
    return out.str();
}

} // namespace

std::unique_ptr<RunningApplications> RunningApplications::create()
{
    return std::make_unique<StandinRunningApplications>();
}

std::vector<RunningApplication> StandinRunningApplications::applications() const
{
    std::vector<RunningApplication> result;
    for (const Line& line : readLines())
        result.push_back(line.application);
    return result;
}

// Checks first and changes afterwards, so an unknown pid or a refusing application leaves the file
// as it was. If several rows share the pid, one that refuses is enough to fail, and otherwise all
// of them become active.
bool StandinRunningApplications::activate(int pid)
{
    std::vector<Line> lines = readLines();
    bool found = false;
    for (Line& line : lines)
    {
        if (line.application.processIdentifier != pid)
            continue;
        if (line.refuses)
            return false;
        found = true;
    }
    if (!found)
        return false;
    // Setting the flag on each row also clears the application that was active before.
    for (Line& line : lines)
        line.application.active = line.application.processIdentifier == pid;
    return StandinState::write(kStateFileName, formatLines(lines));
}

} // namespace kiv
