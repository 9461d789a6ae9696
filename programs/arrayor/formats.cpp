/*
 * formats: the table of formats (see formats.h).
 *
 * Level 4 is the default: every build writes it, to any output, a pipe
 * included (the frames are then held until the end, level4.h).  Version
 * 7.3 is an HDF5 file, which HDF5 writes by seeking in it and reading parts
 * of it back, so its output must be a regular file, and only a build with
 * HDF5 writes it.  NetCDF-4 is also an HDF5 file underneath, written by
 * the NetCDF library, with the same needs.  Both compress, and each is a
 * module of its own, built where its library is found.
 */
#include "formats.h"

#include "level4.h"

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
        .make = [](bool) { return MakeLevel4Writer(); },
    },
    {
        .option = "v7.3",
        .help = "write a version 7.3 (HDF5) MAT-file, read a part at a time (default=off)",
        .noun = "version 7.3 MAT-file",
        .suffix = ".mat",
        .needs = "HDF5",
        .module = "arrayor-v73",
        .compresses = true,
        .regular_file_only = true,
    },
    {
        .option = "netcdf",
        .help = "write a NetCDF-4 file with named dimensions, coordinates and units (default=off)",
        .noun = "NetCDF-4 file",
        .suffix = ".nc",
        .needs = "the NetCDF library",
        .module = "arrayor-netcdf",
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

// A module loaded: its writer maker, or null and why not.
struct Loaded {
    MatWriter *(*make)(bool) = nullptr;
    std::string why;
};

// Loads the module of `format` once; later calls give what the first found.
const Loaded &Load(const MatFormat &format)
{
    static std::map<std::string, Loaded> loaded;
    auto [at, first] = loaded.try_emplace(format.module);
    Loaded &l = at->second;
    if (!first)
        return l;
    for (const std::string &folder : ModuleFolders()) {
        const std::string path = folder + "/" + format.module + ".so";
        if (access(path.c_str(), F_OK) != 0)
            continue;
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *e = dlerror();
            l.why = e != nullptr ? e : path + ": cannot be loaded";
            return l;
        }
        l.make = reinterpret_cast<MatWriter *(*)(bool)>(dlsym(handle, "ArrayorMakeWriter"));
        if (l.make == nullptr)
            l.why = path + ": gives no writer";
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
    const Loaded &l = Load(format);
    if (why != nullptr)
        *why = l.why;
    return l.make != nullptr;
}

std::unique_ptr<MatWriter> MakeWriter(const MatFormat &format, bool compress)
{
    if (format.module == nullptr)
        return format.make(compress);
    const Loaded &l = Load(format);
    return std::unique_ptr<MatWriter>(l.make != nullptr ? l.make(compress) : nullptr);
}
