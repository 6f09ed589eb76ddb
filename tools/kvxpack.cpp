// kvxpack: packs a Perl script, its modules and their compiled parts into
// one executable (a copy of kvxrun with an archive appended), and lists
// what a packed program holds.
#include "tools/errors.h"
#include "tools/list_program.h"
#include "tools/options.h"
#include "tools/packer.h"

#include <iostream>

int main(int argc, char **argv) {
    using namespace kvxpack;
    try {
        const Options o = parse_options(argc, argv);
        switch (o.action) {
        case Options::Action::Help: std::cout << help_text(); return 0;
        case Options::Action::Version: std::cout << "kvxpack " << KVX_VERSION << "\n"; return 0;
        case Options::Action::List: list_program(o.list_program, std::cout); return 0;
        case Options::Action::Pack: pack_program(o, std::cerr); return 0;
        }
    } catch (const UsageError &e) {
        std::cerr << "kvxpack: " << e.what() << "\n(kvxpack --help lists the options)\n";
        return 2;
    } catch (const PackError &e) {
        std::cerr << "kvxpack: " << e.what() << "\n";
        return 1;
    } catch (const std::exception &e) {
        std::cerr << "kvxpack: " << e.what() << "\n";
        return 1;
    }
    return 1;
}
