// What a compile-time scan of %INC misses: the compiled parts of modules
// and the files that modules load lazily at run time.
#ifndef KVX_TOOLS_COMPANIONS_H
#define KVX_TOOLS_COMPANIONS_H

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kvxpack {

struct FileToPack {
    std::string member; // archive member name
    std::string path;   // the file on disk
    std::string reason; // for -v
};

struct LazyLoads {
    // Names as for require, to be loaded (with what they load) by a scan.
    std::map<std::string, std::string> modules; // name => reason
    // Data files, packed as they are.
    std::vector<FileToPack> files;
};

// Files that the modules in inc load lazily, found in dirs. sources holds
// the texts of the script and the modules, looked at for opens that need
// an I/O layer module at run time; own_sources those of the script and of
// modules outside the interpreter's library tree, looked at for the names
// of encodings that Encode loads on first use.
LazyLoads lazy_loads(const std::map<std::string, std::string> &inc, const std::set<std::string> &shared_objects,
                     const std::vector<std::string> &dirs, const std::vector<std::string> &sources,
                     const std::vector<std::string> &own_sources);

// The compiled parts of the modules in inc, and the files their loaders
// read: auto/Foo/Bar/Bar.so as DLL/auto/Foo/Bar/Bar.so (extracted at
// start-up, where DynaLoader finds it below the work directory), a non-empty
// Bar.bs beside it, AutoLoader's *.ix and *.al as memory members.
// shared_objects are the files the scan saw loaded; one below an auto/
// directory of dirs is packed under the same DLL/auto/ name.
std::vector<FileToPack> compiled_parts(const std::map<std::string, std::string> &inc,
                                       const std::set<std::string> &shared_objects,
                                       const std::vector<std::string> &dirs);

} // namespace kvxpack
#endif
