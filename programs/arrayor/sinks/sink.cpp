/*
 * sink: what every format does alike (see sink.h).  The output file
 * reports nothing itself (outfile.h); the words of its two failures are the
 * same whichever format fails.
 */
#include "sinks/sink.h"

#include "errtxt.h"

#include <string>

bool OpenAside(OutputFile &file, const OutputTarget &target)
{
    std::string why;
    if (file.Open(target, &why))
        return true;
    error("could not open output file for writing: %s: %s", target.name.c_str(), why.c_str());
    return false;
}

bool CommitAside(OutputFile &file)
{
    std::string why;
    bool committed = false;
    if (file.Commit(&why, &committed))
        return true;
    if (committed)
        error("%s is written, but %s", file.name().c_str(), why.c_str());
    else
        error("could not write output file %s: %s", file.name().c_str(), why.c_str());
    return false;
}
