// Recursive deletion of a directory tree that never leaves the tree: it
// descends only into real subdirectories and removes symbolic links as links.
#include "launcher/vorla.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int deltree(const char *path) {
    if (!path || !*path) return -1;
    DIR *dir = opendir(path);
    if (!dir) {
        std::perror("opendir");
        return -1;
    }
    while (struct dirent *e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // Built to fit: an entry with a long path is still removed.
        const std::string entry = std::string(path) + "/" + e->d_name;
        struct stat st;
        if (lstat(entry.c_str(), &st) != 0) {
            // Vanished or unreadable: never descend; remove() neither
            // follows links nor recurses.
            std::remove(entry.c_str());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // A subdirectory the program made read-only could not be emptied.
            if ((st.st_mode & 0700) != 0700) chmod(entry.c_str(), (st.st_mode & 07777) | 0700);
            deltree(entry.c_str());
        } else {
            if (!S_ISLNK(st.st_mode)) chmod(entry.c_str(), 0777);
            std::remove(entry.c_str());
        }
    }
    closedir(dir);
    std::remove(path);
    return 0;
}
