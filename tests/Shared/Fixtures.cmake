# Windows and Mac binaries for the version tests, built with the cross tools when they are there
# (scripts/install-deps.sh installs them). Without them the tests that need them skip, or fail
# under CI.
set(hx_fixtures ${CMAKE_CURRENT_BINARY_DIR}/fixtures)
set(hx_fixture_outputs)
set(hx_llvm_hints /usr/lib/llvm-14/bin /usr/lib/llvm-15/bin /usr/lib/llvm-16/bin)

find_program(HX_WINDRES x86_64-w64-mingw32-windres)
find_program(HX_MINGW_GCC x86_64-w64-mingw32-gcc)
if(HX_WINDRES AND HX_MINGW_GCC)
  set(pe ${CMAKE_CURRENT_SOURCE_DIR}/data/pe)
  file(GLOB pe_sources ${pe}/*)
  set(pe_outputs ${hx_fixtures}/pe/game.exe ${hx_fixtures}/pe/service.dll ${hx_fixtures}/pe/other.exe
      ${hx_fixtures}/pe/plain.exe ${hx_fixtures}/pe/probe.exe ${hx_fixtures}/pe/icons.exe)
  add_custom_command(OUTPUT ${pe_outputs}
    COMMAND bash ${pe}/build.sh ${pe} ${hx_fixtures}/pe ${HX_WINDRES} ${HX_MINGW_GCC}
    DEPENDS ${pe_sources} COMMENT "Windows fixtures of the version tests")
  list(APPEND hx_fixture_outputs ${pe_outputs})
endif()

find_program(HX_CLANG clang)
find_program(HX_LD64 NAMES ld64.lld ld64.lld-14 HINTS ${hx_llvm_hints})
find_program(HX_LIPO NAMES llvm-lipo llvm-lipo-14 HINTS ${hx_llvm_hints})
find_program(HX_OTOOL NAMES llvm-otool llvm-otool-14 HINTS ${hx_llvm_hints})
if(HX_CLANG AND HX_LD64 AND HX_LIPO)
  set(macho ${CMAKE_CURRENT_SOURCE_DIR}/data/macho)
  set(macho_outputs ${hx_fixtures}/macho/component-x86_64.dylib ${hx_fixtures}/macho/component-arm64.dylib
      ${hx_fixtures}/macho/component-universal.dylib)
  add_custom_command(OUTPUT ${macho_outputs}
    COMMAND bash ${macho}/build.sh ${macho} ${hx_fixtures}/macho ${HX_CLANG} ${HX_LD64} ${HX_LIPO}
    DEPENDS ${macho}/component.c ${macho}/build.sh COMMENT "Mac fixtures of the version tests")
  list(APPEND hx_fixture_outputs ${macho_outputs})
endif()

if(hx_fixture_outputs AND TARGET test_Shared_Version)
  add_custom_target(hx_version_fixtures DEPENDS ${hx_fixture_outputs})
  add_dependencies(test_Shared_Version hx_version_fixtures)
  target_compile_definitions(test_Shared_Version PRIVATE HX_VERSION_FIXTURES="${hx_fixtures}"
    HX_OTOOL="${HX_OTOOL}")
endif()
# The icon tests read the icon groups of a Windows program.
if(hx_fixture_outputs AND TARGET test_Platform_Resource)
  add_dependencies(test_Platform_Resource hx_version_fixtures)
  target_compile_definitions(test_Platform_Resource PRIVATE HX_VERSION_FIXTURES="${hx_fixtures}")
endif()
# The patching tests build a fixture install with the same Windows binaries.
if(hx_fixture_outputs AND TARGET test_Installer_Patching)
  add_dependencies(test_Installer_Patching hx_version_fixtures)
  target_compile_definitions(test_Installer_Patching PRIVATE HX_VERSION_FIXTURES="${hx_fixtures}")
endif()

# Programs the tests run as a second process: one that opens the skin archive appended to itself
# (copied by the skin tests), one that reports identity and access (run as another user), one that
# writes the registry until it is killed. Each links the layer of the tests it serves.
function(hx_test_probe name source test definition)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/data/${source})
  string(REGEX REPLACE "^test_" "" folder ${test})
  string(REPLACE "_" "/" folder ${folder})
  hx_test_layer(${folder} layer)
  target_link_libraries(${name} PRIVATE ${layer})
  if(TARGET ${test})
    add_dependencies(${test} ${name})
    target_compile_definitions(${test} PRIVATE ${definition}="$<TARGET_FILE:${name}>")
  endif()
endfunction()
hx_test_probe(hx_skin_probe skin/SkinProbe.cpp test_Shared_SkinHandling HX_SKIN_PROBE)
hx_test_probe(hx_identity_probe identity/IdentityProbe.cpp test_Shared_SystemIdentity HX_IDENTITY_PROBE)
hx_test_probe(hx_registry_writer registry/RegistryWriter.cpp test_Platform_Registry HX_REGISTRY_WRITER)
