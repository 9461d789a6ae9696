/*
 * formats: the table of formats (see formats.h).
 *
 * Level 4 is the default: every build writes it, to any output, a pipe
 * included (the frames are then held until the end, level4.h).  Version
 * 7.3 and NetCDF-4 are HDF5 files, which HDF5 writes by seeking in them
 * and reading parts back, so their output must be a regular file, and only
 * a build with HDF5 writes them: both are written by the one HDF5 module,
 * built where HDF5 is found, and both compress.
 */
#include "formats.h"

#include "sinks/level4/level4.h"

#include <climits>
#include <dlfcn.h>
#include <map>
#include <unistd.h>
#include <vector>

namespace {

const MatFormat FORMATS[] = {
    {
        .noun = "Level 4 MAT-file",
        .suffix = ".mat",
        .make = [](bool) { return MakeLevel4Sink(); },
    },
    {
        .option = "v7.3",
        .help = "write a version 7.3 (HDF5) MAT-file, read a part at a time (default=off)",
        .noun = "version 7.3 MAT-file",
        .suffix = ".mat",
        .needs = "HDF5",
        .module = "arrayor-hdf5",
        .compresses = true,
        .regular_file_only = true,
    },
    {
        .option = "netcdf",
        .help = "write a NetCDF-4 file with named dimensions, coordinates and units (default=off)",
        .noun = "NetCDF-4 file",
        .suffix = ".nc",
        .needs = "HDF5",
        .module = "arrayor-hdf5",
        .compresses = true,
        .regular_file_only = true,
    },
};

// The folders a module is looked for in (see formats.h), by the program's own place.
std::vector<std::string> ModuleFolders()
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    std::string folder(self, static_cast<size_t>(n));
    folder.erase(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/'));
    return {folder, folder + "/..", folder + "/" ARRAYOR_MODULE_DIR};
}

// A module loaded: its sink maker, or null and why not.
struct Loaded {
    Sink *(*make)(const char *, bool) = nullptr;
    std::string why;
};

// Loads a module once; later calls give what the first found.
const Loaded &Load(const char *module)
{
    static std::map<std::string, Loaded> loaded;
    auto [at, first] = loaded.try_emplace(module);
    Loaded &l = at->second;
    if (!first)
        return l;
    for (const std::string &folder : ModuleFolders()) {
        const std::string path = folder + "/" + module + ".so";
        if (access(path.c_str(), F_OK) != 0)
            continue;
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *e = dlerror();
            l.why = e != nullptr ? e : path + ": cannot be loaded";
            return l;
        }
        const auto version = reinterpret_cast<int (*)()>(dlsym(handle, "ArrayorSinkInterface"));
        const auto make = reinterpret_cast<Sink *(*)(const char *, bool)>(dlsym(handle, "ArrayorMakeSink"));
        if (version == nullptr || make == nullptr)
            l.why = path + ": gives no sinks";
        else if (version() != SINK_INTERFACE)
            l.why = path + ": made for version " + std::to_string(version()) + " of the sink interface, not " +
                    std::to_string(SINK_INTERFACE) + " (a module of another build of arrayor)";
        else
            l.make = make;
        return l;
    }
    return l; // not there: a build without the format's library
}

} // namespace

std::span<const MatFormat> MatFormats() { return FORMATS; }

bool Available(const MatFormat &format, std::string *why)
{
    if (format.module == nullptr)
        return true;
    const Loaded &l = Load(format.module);
    if (why != nullptr)
        *why = l.why;
    return l.make != nullptr;
}

std::unique_ptr<Sink> MakeSink(const MatFormat &format, bool compress)
{
    if (format.module == nullptr)
        return format.make(compress);
    const Loaded &l = Load(format.module);
    return std::unique_ptr<Sink>(l.make != nullptr ? l.make(format.option, compress) : nullptr);
}
