// Process entry: the launcher's start-up, the interpreter's embedding
// sequence, the launcher's shutdown.
#include <EXTERN.h>
#include <perl.h>

#include <pthread.h>
#include <cstdlib>

#include "launcher/vorla.h"

extern "C" {
void boot_DynaLoader(pTHX_ CV *cv);
// Switches the patched interpreter's runtime behaviour on: script streams,
// a search list of -I directories only, and the changed require messages.
void kvx_install_interpreter_hooks(void);
void xs_init(pTHX);
}

static PerlInterpreter *my_perl;

// The only statically registered extension; every other compiled extension
// is loaded at run time through DynaLoader.
extern "C" void xs_init(pTHX) {
    static const char file[] = "NEWperlmain";
    newXS("DynaLoader::boot_DynaLoader", boot_DynaLoader, file);
}

int main(int argc, char **argv, char **env) {
    PL_use_safe_putenv = FALSE;
    kvx_install_interpreter_hooks();

    VORLA_Init(&argc, &argv);
    PERL_SYS_INIT3(&argc, &argv, &env);
    pthread_atfork(Perl_atfork_lock, Perl_atfork_unlock, Perl_atfork_unlock);

    if (!PL_do_undump) {
        my_perl = perl_alloc();
        if (!my_perl) exit(1);
        perl_construct(my_perl);
        PL_perl_destruct_level = 0;
    }
    PL_exit_flags |= PERL_EXIT_DESTRUCT_END;
    if (!perl_parse(my_perl, xs_init, argc, argv, nullptr)) perl_run(my_perl);

    // Signals for which the script installed a handler get their default
    // action back before the interpreter is torn down.
    for (int i = 1; PL_sig_name[i]; i++) {
        if (rsignal_state(PL_sig_num[i]) == (Sighandler_t)PL_csighandlerp)
            rsignal(PL_sig_num[i], (Sighandler_t)SIG_DFL);
    }

    int status = perl_destruct(my_perl);
    perl_free(my_perl);
    PERL_SYS_TERM();
    VORLA_Finish();
    exit(status);
}
