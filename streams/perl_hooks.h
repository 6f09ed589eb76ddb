// The runtime's side of the patched interpreter: installing the hooks through
// which it opens program source from the archive, and the I/O layer that
// presents a script stream as an interpreter handle.
#ifndef KVX_STREAMS_PERL_HOOKS_H
#define KVX_STREAMS_PERL_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

// Switches the patched interpreter's runtime behaviour on: program source is
// asked of VORLA_PerlIO_open first, @INC holds only -I directories, and
// require's "Can't locate" messages point to the user manual. Called by main
// before anything of the interpreter exists; affects every interpreter of the
// process. Does nothing when the interpreter was built without the patches.
void kvx_install_interpreter_hooks(void);

#ifdef __cplusplus
}
#endif
#endif
