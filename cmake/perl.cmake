# The interpreter: fetched into a download cache outside the build tree,
# patched, configured and built once. An unchanged tree does not rebuild it:
# the staged libperl.a only depends on the tarball's checksum, the patches and
# the build scripts.
set(KVX_PERL_CACHE "$ENV{HOME}/.cache/kvx" CACHE PATH "Download cache for the interpreter source")
set(KVX_PERL_TARBALL ${KVX_PERL_CACHE}/perl_5.36.0.orig.tar.xz)
set(KVX_PERL_BUILD ${CMAKE_BINARY_DIR}/perl)
# A developer can point several build trees at one staged interpreter (for
# instance while working on the launcher alone); empty means build it here.
set(KVX_PERL_PREBUILT "" CACHE PATH "Use this staged interpreter instead of building one")
if(KVX_PERL_PREBUILT)
  set(KVX_PERL_STAGE ${KVX_PERL_PREBUILT})
else()
  set(KVX_PERL_STAGE ${KVX_PERL_BUILD}/stage)
endif()
set(KVX_PERL_LIB ${KVX_PERL_STAGE}/lib)
set(KVX_PERL_CORE ${KVX_PERL_LIB}/CORE)

file(GLOB KVX_PERL_PATCHES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/perl/patches/*.patch)
include(ProcessorCount)
ProcessorCount(_ncpu)
math(EXPR KVX_PERL_JOBS "${_ncpu} + 1")

if(KVX_PERL_PREBUILT)
  if(NOT EXISTS ${KVX_PERL_CORE}/libperl.a)
    message(FATAL_ERROR "KVX_PERL_PREBUILT: no lib/CORE/libperl.a in ${KVX_PERL_PREBUILT}")
  endif()
  add_custom_target(perl_build)
else()
add_custom_command(
  OUTPUT ${KVX_PERL_TARBALL}
  COMMAND sh ${CMAKE_SOURCE_DIR}/perl/fetch-source.sh ${KVX_PERL_CACHE}
  DEPENDS ${CMAKE_SOURCE_DIR}/perl/fetch-source.sh
  COMMENT "Fetching the interpreter source"
  VERBATIM)
add_custom_command(
  OUTPUT ${KVX_PERL_CORE}/libperl.a
  COMMAND sh ${CMAKE_SOURCE_DIR}/perl/build.sh ${KVX_PERL_TARBALL}
          ${CMAKE_SOURCE_DIR}/perl/patches ${KVX_PERL_BUILD} ${KVX_PERL_STAGE} ${KVX_PERL_JOBS}
  DEPENDS ${KVX_PERL_TARBALL} ${KVX_PERL_PATCHES}
          ${CMAKE_SOURCE_DIR}/perl/build.sh
  COMMENT "Building the interpreter (patched Perl 5.36.0)"
  USES_TERMINAL
  VERBATIM)
add_custom_target(perl_build DEPENDS ${KVX_PERL_CORE}/libperl.a)
endif()

add_library(libperl STATIC IMPORTED GLOBAL)
set_target_properties(libperl PROPERTIES IMPORTED_LOCATION ${KVX_PERL_CORE}/libperl.a)
add_dependencies(libperl perl_build)
file(MAKE_DIRECTORY ${KVX_PERL_CORE})
target_include_directories(libperl INTERFACE ${KVX_PERL_CORE})
