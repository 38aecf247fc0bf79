# Helpers that every folder's CMakeLists.txt uses.

# Designated initialisers leave the members they do not name at their defaults, the house's way
# of writing a record; GCC 12's -Wextra reports each of those members.
set(BRINDEL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(BRINDEL_TEST_OPT -O0)
endif()

# lld links several times faster than gold, and gold faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" BRINDEL_HAVE_LLD)
if(BRINDEL_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
else()
  check_linker_flag(CXX "-fuse-ld=gold" BRINDEL_HAVE_GOLD)
  if(BRINDEL_HAVE_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()

# Position-independent code throughout, so that the test programs can link the server library
# as one shared object (brindel_share_test_builds). Without semantic interposition a library's
# calls to its own functions are bound and inlined as in a program: the program's code stays
# what it was.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fno-semantic-interposition)

# GCC collects its garbage whenever its heap has grown by a share that it sets from the
# machine's memory; collecting only past 2 GB makes every unit a tenth faster, and the largest
# units (the tests', the engine's coroutines) stay under 1.3 GB.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-expand=400;--param=ggc-min-heapsize=2097152>")
endif()

function(brindel_add_subdirs parent)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${parent}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# brindel_library(<name> [ROOMS] [DEPS targets...] [SOURCES extra...])
# One static library per folder: every .cpp of the folder, target brindel_<name>,
# alias brindel::<name>. Headers are included as "<folder>/<file>.h". With ROOMS the
# library also takes the sources of its sub-folders (one room per subsystem), whose
# headers are included as "<folder>/<room>/<file>.h".
function(brindel_library name)
  cmake_parse_arguments(A "ROOMS" "" "DEPS;SOURCES" ${ARGN})
  if(A_ROOMS)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  get_filename_component(parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  if(NOT srcs AND NOT A_SOURCES)
    # A folder with headers only (or not yet any source).
    add_library(brindel_${name} INTERFACE)
    add_library(brindel::${name} ALIAS brindel_${name})
    target_include_directories(brindel_${name} INTERFACE ${parent})
    target_link_libraries(brindel_${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(brindel_${name} STATIC ${srcs} ${A_SOURCES})
  add_library(brindel::${name} ALIAS brindel_${name})
  target_include_directories(brindel_${name} PUBLIC ${parent})
  target_compile_options(brindel_${name} PRIVATE ${BRINDEL_WARNINGS})
  target_link_libraries(brindel_${name} PUBLIC ${A_DEPS})
  if(BRINDEL_UNITY)
    set_target_properties(brindel_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 12)
  endif()
endfunction()

# brindel_server_rooms(<out>): the rooms of src/server in their order, lowest first (the line
# "Order, lowest first: …" of docs/rooms.md), into <out>, and for each room R an include folder
# ${CMAKE_BINARY_DIR}/rooms/R in which every header that R may not include stands as a header
# of one #error line naming it: every header of a room above R, and the inside of every other
# room (its detail/ folders and its headers named *_impl.h). An include against the rooms'
# direction or into another room's inside fails to compile; the rooms test checks the same.
function(brindel_server_rooms out)
  file(STRINGS ${CMAKE_SOURCE_DIR}/docs/rooms.md line REGEX "^Order, lowest first: ")
  string(REGEX REPLACE "^Order, lowest first: " "" line "${line}")
  string(REGEX REPLACE "[. ]+$" "" line "${line}")
  string(REPLACE ", " ";" order "${line}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/rooms.md)
  set(root ${CMAKE_SOURCE_DIR}/src/server)
  file(GLOB_RECURSE headers RELATIVE ${root} CONFIGURE_DEPENDS ${root}/*.h)
  # Each header's room and that room's rank, once.
  set(ranked)
  foreach(h ${headers})
    string(REGEX MATCH "^[^/]+" hroom "${h}")
    list(FIND order "${hroom}" hrank)
    list(APPEND ranked "${hrank}|${hroom}|${h}")
  endforeach()
  set(rank 0)
  foreach(room ${order})
    set(dir ${CMAKE_BINARY_DIR}/rooms/${room})
    file(REMOVE_RECURSE ${dir})
    foreach(entry ${ranked})
      string(REPLACE "|" ";" entry "${entry}")
      list(GET entry 0 hrank)
      list(GET entry 1 hroom)
      list(GET entry 2 h)
      if(hrank GREATER rank)
        file(WRITE ${dir}/server/${h}
          "#error \"server/${h} belongs to ${hroom}, a room above ${room} (docs/rooms.md): call it through a seam of ${room}\"\n")
      elseif(NOT hroom STREQUAL room AND (h MATCHES "/detail/" OR h MATCHES "_impl\\.h$"))
        file(WRITE ${dir}/server/${h}
          "#error \"server/${h} is inside ${hroom} (docs/rooms.md): ${room} includes only the front door of ${hroom}\"\n")
      endif()
    endforeach()
    math(EXPR rank "${rank} + 1")
  endforeach()
  set(${out} ${order} PARENT_SCOPE)
endfunction()

# brindel_unity_rooms(<target> <size>): the target's unity batches are made per room (the first
# folder of a source's path below the target's folder), each room's files spread evenly over
# batches of at most <size>: adding a file to one room changes no other room's batches. Sources
# with flags of their own compile alone, as in any unity build.
function(brindel_unity_rooms target size)
  if(NOT BRINDEL_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  set(rooms)
  foreach(src ${srcs})
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    foreach(prop SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(v ${src} ${prop})
      if(v)
        break()
      endif()
    endforeach()
    if(v)
      continue()
    endif()
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
    string(REGEX REPLACE "/.*" "" room "${rel}")
    if(room STREQUAL rel)
      set(room top)
    endif()
    string(MAKE_C_IDENTIFIER "${room}" room)
    if(NOT room IN_LIST rooms)
      list(APPEND rooms ${room})
    endif()
    list(APPEND room_${room} ${src})
  endforeach()
  foreach(room ${rooms})
    set(files ${room_${room}})
    list(SORT files)
    list(LENGTH files n)
    math(EXPR batches "(${n} + ${size} - 1) / ${size}")
    set(i 0)
    foreach(src ${files})
      math(EXPR b "${i} * ${batches} / ${n}")
      set_source_files_properties(${src} PROPERTIES UNITY_GROUP "${room}_${b}")
      math(EXPR i "${i} + 1")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# The environment of every test: the outside services that a server reaches by itself point at
# a closed port on 127.0.0.1 (tests/server/e2e.h sets the same when a program runs by hand).
set(BRINDEL_TEST_ENV "BRINDEL_TEST_SOURCE=${CMAKE_SOURCE_DIR};BRINDEL_COLOR=never;BRINDEL_MEDIADB_URL=http://127.0.0.1:9;BRINDEL_SPEEDTEST_BASE=http://127.0.0.1:9;BRINDEL_RELEASE_MANIFEST=http://127.0.0.1:9/version.json;BRINDEL_CONNECT_API=http://127.0.0.1:9")

# brindel_test(<name> SOURCES files... [DEPS targets...] [SHARDS n | PARTS test=filter...])
# A GoogleTest suite, registered as one CTest test, or as n tests <name>.0 … <name>.(n-1) that
# each run a share of its cases: a long suite then runs on several cores, each share has its
# own time limit, and a failing share is repeated alone. With PARTS, one CTest test for each
# pair instead, running the suite's cases that its GoogleTest filter names (`ctest -R` picks one).
#
# The suites of one folder are built as one program, tests_<folder> (tests/server/acquire:
# tests_server_acquire), in unity batches: a test unit spends most of its time instantiating
# and compiling the templates that every test unit uses (GoogleTest, JSON, the standard
# library), so sixteen files in one unit cost little more than one. Each CTest test runs that
# program on the cases of its own files (tests/support/testmain.cpp); <name> is an INTERFACE
# library that carries what the suite adds for itself (include folders, definitions, options,
# dependencies: `target_…(<name> INTERFACE …)`), which the folder's program takes on.
function(brindel_test name)
  cmake_parse_arguments(A "" "SHARDS" "SOURCES;DEPS;PARTS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT A_SOURCES)
    return()
  endif()
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${folder}" program)
  if(NOT TARGET ${program})
    add_executable(${program})
    # Tests spend their time in the code under test: build them without optimisation, which
    # keeps the cold build short.
    target_compile_options(${program} PRIVATE ${BRINDEL_WARNINGS} ${BRINDEL_TEST_OPT})
    target_link_libraries(${program} PRIVATE brindel_testmain GTest::gmock GTest::gtest)
    # The helpers every suite shares (support/eventually.h, support/tempapp.h).
    target_include_directories(${program} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    if(BRINDEL_UNITY)
      set_target_properties(${program} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    endif()
  endif()
  target_sources(${program} PRIVATE ${A_SOURCES})
  add_library(${name} INTERFACE)
  target_link_libraries(${program} PRIVATE ${A_DEPS} ${name})
  set(files)
  foreach(src ${A_SOURCES})
    get_filename_component(base ${src} NAME)
    list(APPEND files ${base})
  endforeach()
  list(JOIN files "," files)
  set(env "${BRINDEL_TEST_ENV};BRINDEL_TEST_FILES=${files}")
  foreach(part ${A_PARTS})
    string(REGEX MATCH "^[^=]+" test "${part}")
    string(REGEX REPLACE "^[^=]+=" "" filter "${part}")
    add_test(NAME ${test} COMMAND ${program} --gtest_brief=1)
    set_tests_properties(${test} PROPERTIES TIMEOUT 600 ENVIRONMENT "${env};BRINDEL_TEST_PART=${filter}")
  endforeach()
  if(A_PARTS)
    return()
  endif()
  if(NOT A_SHARDS OR A_SHARDS LESS 2)
    add_test(NAME ${name} COMMAND ${program} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "${env}")
    return()
  endif()
  math(EXPR last "${A_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}.${i} COMMAND ${program} --gtest_brief=1)
    set_tests_properties(${name}.${i} PROPERTIES TIMEOUT 600
      ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

# brindel_bench(<name> SOURCES files... [DEPS targets...]): built, never run as a test.
function(brindel_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${BRINDEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endfunction()

# brindel_embed(<target> SYMBOL <cxx-name> BASE <dir> [FILES files...] [GLOB patterns...])
# Generates a C++ source holding the files' bytes and a lookup table by path
# relative to BASE, and adds it to <target>. The symbol is a function in
# namespace brindel::embedded returning const base::EmbeddedFS&.
function(brindel_embed target)
  cmake_parse_arguments(A "" "SYMBOL;BASE" "FILES;GLOB" ${ARGN})
  set(files ${A_FILES})
  foreach(g ${A_GLOB})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${A_BASE}/${g})
    list(APPEND files ${found})
  endforeach()
  list(REMOVE_DUPLICATES files)
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${A_SYMBOL}.cpp)
  set(listfile ${CMAKE_CURRENT_BINARY_DIR}/embed_${A_SYMBOL}.list)
  string(REPLACE ";" "\n" content "${files}")
  file(WRITE ${listfile}.tmp "${content}\n")
  file(COPY_FILE ${listfile}.tmp ${listfile} ONLY_IF_DIFFERENT)
  add_custom_command(OUTPUT ${out}
    COMMAND brindel_embed ${A_SYMBOL} ${A_BASE} ${listfile} ${out}
    DEPENDS brindel_embed ${files} ${listfile}
    COMMENT "Embedding ${A_SYMBOL}" VERBATIM)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    # a test suite (brindel_test): its folder's program compiles it
    target_sources(${target} INTERFACE ${out})
  else()
    target_sources(${target} PRIVATE ${out})
  endif()
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# brindel_vips(<target> <sources...>): the target links libvips privately (what links the
# target links libvips too, but never sees its headers), and only the named sources, the
# units that call libvips, are compiled with its include folders. They are compiled on their
# own, outside the target's unity batches, since their flags differ from the batch's.
function(brindel_vips target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${target} INTERFACE ${VIPS_LINK_LIBRARIES})
  else()
    target_link_libraries(${target} PRIVATE ${VIPS_LINK_LIBRARIES})
  endif()
  set(opts ${VIPS_CFLAGS_OTHER})
  foreach(dir ${VIPS_INCLUDE_DIRS})
    list(APPEND opts "-isystem${dir}")
  endforeach()
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${opts}" SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# brindel_share_test_builds(<folder>): what the test programs below <folder> share, set once
# all of them are defined (they need not go through brindel_test):
# - the programs that link the server library link it as one shared object, libbrindel-server.so,
#   placed first on their link line so that nothing of the static library is copied into them:
#   each program then links in a second and weighs a few megabytes, where a hundred static
#   copies of the server took a third of the build's time and most of its disk. The program
#   and the benchmarks still link the server statically.
# - the GoogleTest programs compile with one precompiled header of GoogleTest, JSON and the
#   standard library, made once.
option(BRINDEL_SHARED_TESTS "link the test programs against one shared server library" ON)
option(BRINDEL_PCH "precompiled headers for the tests, the server and the engine" ON)
set(BRINDEL_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <algorithm> <atomic>
  <chrono> <condition_variable> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex>
  <optional> <set> <sstream> <string> <string_view> <thread> <vector>)
function(brindel_share_test_builds folder)
  set(programs)
  get_property(dirs DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  list(FILTER dirs INCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${folder}/")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE")
        list(APPEND programs ${t})
      endif()
    endforeach()
  endwhile()
  if(BRINDEL_SHARED_TESTS AND TARGET brindel_server)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/brindel_server_shared.cpp
      CONTENT "// The server library as one shared object for the test programs: its code is the static library's, whole.\n")
    add_library(brindel_server_shared SHARED ${CMAKE_BINARY_DIR}/brindel_server_shared.cpp)
    set_target_properties(brindel_server_shared PROPERTIES OUTPUT_NAME brindel-server)
    target_link_libraries(brindel_server_shared PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,brindel_server>)
    foreach(t ${programs})
      get_target_property(libs ${t} LINK_LIBRARIES)
      if("brindel::server" IN_LIST libs OR "brindel_server" IN_LIST libs)
        set_property(TARGET ${t} PROPERTY LINK_LIBRARIES brindel_server_shared ${libs})
      endif()
    endforeach()
  endif()
  if(BRINDEL_PCH)
    # Compiled as the tests are (brindel_test's options, a program's position-independent code),
    # which the compiler checks before it uses the header.
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/brindel_test_pch.cpp CONTENT "int main() { return 0; }\n")
    add_executable(brindel_test_pch ${CMAKE_BINARY_DIR}/brindel_test_pch.cpp)
    target_compile_options(brindel_test_pch PRIVATE ${BRINDEL_WARNINGS} ${BRINDEL_TEST_OPT})
    target_compile_options(brindel_test_pch PRIVATE -pthread)
    target_link_libraries(brindel_test_pch PRIVATE GTest::gmock nlohmann_json::nlohmann_json)
    target_precompile_headers(brindel_test_pch PRIVATE ${BRINDEL_TEST_PCH_HEADERS})
    foreach(t ${programs})
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(libs MATCHES "GTest::")
        # -pthread for every one, as the header was made with it.
        target_compile_options(${t} PRIVATE -pthread)
        target_precompile_headers(${t} REUSE_FROM brindel_test_pch)
      endif()
    endforeach()
  endif()
endfunction()

# brindel_precompile_libraries(): the libraries with many units compile with a precompiled header
# of what nearly all their units include: the server (the standard library, fmt, JSON) and the
# engine (Asio's coroutines besides). Called once every library is defined.
set(BRINDEL_STD_PCH_HEADERS <algorithm> <atomic> <chrono> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <vector>)
function(brindel_precompile_libraries)
  if(NOT BRINDEL_PCH)
    return()
  endif()
  # The rooms of the server share one header, made with the first room.
  get_property(rooms GLOBAL PROPERTY BRINDEL_SERVER_ROOMS)
  if(rooms)
    list(POP_FRONT rooms first)
    target_precompile_headers(brindel_server_${first} PRIVATE ${BRINDEL_STD_PCH_HEADERS} <fmt/format.h> <nlohmann/json.hpp>)
    foreach(room ${rooms})
      target_precompile_headers(brindel_server_${room} REUSE_FROM brindel_server_${first})
    endforeach()
  endif()
  foreach(t kelvo kelvo_torrent)
    if(TARGET ${t})
      target_precompile_headers(${t} PRIVATE ${BRINDEL_STD_PCH_HEADERS} <boost/asio/co_spawn.hpp>
        <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
        <boost/asio/use_awaitable.hpp>)
    endif()
  endforeach()
endfunction()
