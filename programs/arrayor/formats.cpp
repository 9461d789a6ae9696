/*
 * formats: the table of formats (see formats.h).
 *
 * Level 4 is the default: every build writes it, to any output, a pipe
 * included (the frames are then held until the end, level4.h).  Version
 * 7.3 is an HDF5 file, which HDF5 writes by seeking in it and reading parts
 * of it back, so its output must be a regular file, and only a build with
 * HDF5 writes it.  NetCDF-4 is also an HDF5 file underneath, written by
 * the NetCDF library, with the same needs.  Both compress.
 */
#include "formats.h"

#include "level4.h"
#include "level73.h"
#include "netcdf4.h"

namespace {

const MatFormat FORMATS[] = {
    {
        .noun = "Level 4 MAT-file",
        .suffix = ".mat",
        .make = [](bool) { return MakeLevel4Writer(); },
    },
    {
        .option = "v7.3",
        .help = "write a version 7.3 (HDF5) MAT-file, read a part at a time (default=off)",
        .noun = "version 7.3 MAT-file",
        .suffix = ".mat",
        .needs = "HDF5",
        .available = Level73Available,
        .compresses = true,
        .regular_file_only = true,
        .make = MakeLevel73Writer,
    },
    {
        .option = "netcdf",
        .help = "write a NetCDF-4 file with named dimensions, coordinates and units (default=off)",
        .noun = "NetCDF-4 file",
        .suffix = ".nc",
        .needs = "the NetCDF library",
        .available = NetCdfAvailable,
        .compresses = true,
        .regular_file_only = true,
        .make = MakeNetCdfWriter,
    },
};

} // namespace

std::span<const MatFormat> MatFormats() { return FORMATS; }

bool Available(const MatFormat &format) { return format.available == nullptr || format.available(); }
