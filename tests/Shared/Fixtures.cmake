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
      ${hx_fixtures}/pe/plain.exe ${hx_fixtures}/pe/probe.exe)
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

# A program that opens the skin archive appended to itself (copied by the skin tests).
add_executable(hx_skin_probe ${CMAKE_CURRENT_SOURCE_DIR}/data/skin/SkinProbe.cpp)
target_link_libraries(hx_skin_probe PRIVATE ${HX_ALL_LIBS})
if(TARGET test_Shared_SkinHandling)
  add_dependencies(test_Shared_SkinHandling hx_skin_probe)
  target_compile_definitions(test_Shared_SkinHandling PRIVATE HX_SKIN_PROBE="$<TARGET_FILE:hx_skin_probe>")
endif()

# A program for the identity tests, run as another user and as a second process.
add_executable(hx_identity_probe ${CMAKE_CURRENT_SOURCE_DIR}/data/identity/IdentityProbe.cpp)
target_link_libraries(hx_identity_probe PRIVATE ${HX_ALL_LIBS})
if(TARGET test_Shared_SystemIdentity)
  add_dependencies(test_Shared_SystemIdentity hx_identity_probe)
  target_compile_definitions(test_Shared_SystemIdentity PRIVATE HX_IDENTITY_PROBE="$<TARGET_FILE:hx_identity_probe>")
endif()
