/*
 * module: the entry points of arrayor's HDF5 module (formats.h, sink.h):
 * version 7.3 MAT-files and NetCDF-4 files, both over the HDF5 core.
 */
#include "sinks/hdf5/mat73.h"
#include "sinks/hdf5/netcdf4.h"

#include <cstring>
#include <new>

int ArrayorSinkInterface() { return SINK_INTERFACE; }

Sink *ArrayorMakeSink(const char *format, bool compress)
{
    try {
        if (std::strcmp(format, "v7.3") == 0)
            return MakeMat73Sink(compress).release();
        if (std::strcmp(format, "netcdf") == 0)
            return MakeNetCdfSink(compress).release();
    } catch (const std::bad_alloc &) {
    }
    return nullptr;
}
