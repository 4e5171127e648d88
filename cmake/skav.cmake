# Modules. A module is the folder its headers are included by ("graph" for
# "graph/link_graph.hpp", "base/json" for "base/json/value.hpp"). Its
# libraries get an include root of their own in the build tree, a folder that
# holds nothing but a link named after the module, and pass it on only to
# the targets that link them: a module sees the headers of what it declares
# and of nothing else.
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

set(SKAV_MODULE_ROOTS ${PROJECT_BINARY_DIR}/modules)

# The include root of a module, e.g. <build>/modules/base_json for base/json.
function(skav_module_root out module)
  string(REPLACE "/" "_" id ${module})
  set(${out} ${SKAV_MODULE_ROOTS}/${id} PARENT_SCOPE)
endfunction()

# skav_module(TARGET MODULE DIRS ...): records that TARGET builds MODULE from
# the files under DIRS, for the include roots and the layering check.
function(skav_module target module)
  set_property(TARGET ${target} PROPERTY SKAV_MODULE ${module})
  set_property(GLOBAL APPEND PROPERTY SKAV_MODULE_TARGETS ${target})
  get_property(known GLOBAL PROPERTY SKAV_MODULES)
  if(NOT module IN_LIST known)
    set_property(GLOBAL APPEND PROPERTY SKAV_MODULES ${module})
    set_property(GLOBAL PROPERTY SKAV_MODULE_DIRS_${module} ${ARGN})
  endif()
endfunction()

# skav_library(NAME SOURCES ... [DEPS ...] [MODULE module]): a static library
# of one module. DEPS are public: a dependant sees them too. MODULE defaults
# to the folder under src/ of the calling CMakeLists.txt.
function(skav_library name)
  cmake_parse_arguments(ARG "" "MODULE" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_MODULE)
    file(RELATIVE_PATH ARG_MODULE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(ARG_MODULE STREQUAL "" OR ARG_MODULE MATCHES "^\\.\\.")
    message(FATAL_ERROR "skav_library(${name}): not inside a module folder of src/; give MODULE")
  endif()
  if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${ARG_MODULE})
    message(FATAL_ERROR "skav_library(${name}): module folder src/${ARG_MODULE} does not exist")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  skav_module(${name} ${ARG_MODULE} ${PROJECT_SOURCE_DIR}/src/${ARG_MODULE})
  skav_module_root(root ${ARG_MODULE})
  set_property(GLOBAL APPEND PROPERTY SKAV_ROOTED_MODULES ${ARG_MODULE})
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The modules whose headers a target sees: those it links and, through
# them, what they link publicly. An aggregate (an INTERFACE library such as
# skav_base) counts as what it brings.
function(_skav_visible_modules out target)
  set(seen)
  set(found)
  get_target_property(todo ${target} LINK_LIBRARIES)
  if(NOT todo)
    set(todo)
  endif()
  while(todo)
    list(POP_FRONT todo item)
    # A private dependency of a static library is linked, not seen.
    if(item MATCHES "^\\$<LINK_ONLY:" OR NOT TARGET ${item} OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(alias ${item} ALIASED_TARGET)
    if(alias)
      list(APPEND todo ${alias})
      continue()
    endif()
    get_target_property(module ${item} SKAV_MODULE)
    if(module)
      list(APPEND found ${module})
    endif()
    get_target_property(next ${item} INTERFACE_LINK_LIBRARIES)
    if(next)
      list(APPEND todo ${next})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The modules a list of link items names: a module library as itself, an
# aggregate (an INTERFACE library without a module, such as skav_base) as
# the modules it brings.
function(_skav_named_modules out items)
  set(found)
  foreach(item ${items})
    if(NOT TARGET ${item})
      continue()
    endif()
    get_target_property(alias ${item} ALIASED_TARGET)
    if(alias)
      set(item ${alias})
    endif()
    get_target_property(module ${item} SKAV_MODULE)
    get_target_property(type ${item} TYPE)
    if(module)
      list(APPEND found ${module})
    elseif(type STREQUAL "INTERFACE_LIBRARY" AND NOT item MATCHES "::")
      get_target_property(brought ${item} INTERFACE_LINK_LIBRARIES)
      if(brought)
        _skav_named_modules(inner "${brought}")
        list(APPEND found ${inner})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Called once every module is defined: fills each include root and writes
# the manifest the layering check reads (the layers, every module's folders,
# the names a folder shuns, what it declares and what it sees).
function(skav_finish_modules manifest)
  get_property(modules GLOBAL PROPERTY SKAV_MODULES)
  get_property(rooted GLOBAL PROPERTY SKAV_ROOTED_MODULES)
  get_property(targets GLOBAL PROPERTY SKAV_MODULE_TARGETS)
  list(REMOVE_DUPLICATES rooted)

  foreach(module ${rooted})
    skav_module_root(root ${module})
    file(REMOVE_RECURSE ${root})
    set(dir ${PROJECT_SOURCE_DIR}/src/${module})
    # A module whose subfolders are modules of their own (base) shows only
    # the headers directly in its folder.
    set(has_children FALSE)
    foreach(other ${modules})
      if(other MATCHES "^${module}/")
        set(has_children TRUE)
      endif()
    endforeach()
    if(has_children)
      file(MAKE_DIRECTORY ${root}/${module})
      file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.hpp ${dir}/*.h)
      foreach(header ${headers})
        get_filename_component(file ${header} NAME)
        file(CREATE_LINK ${header} ${root}/${module}/${file} SYMBOLIC)
      endforeach()
    else()
      get_filename_component(parent ${root}/${module} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${dir} ${root}/${module} SYMBOLIC)
    endif()
  endforeach()

  set(text "# Written by CMake for the layering check; do not edit.\nroot ${PROJECT_SOURCE_DIR}\n")
  set(index 0)
  foreach(layer ${SKAV_LAYERS})
    string(APPEND text "layer ${index} ${layer}\n")
    math(EXPR index "${index} + 1")
  endforeach()
  foreach(module ${SKAV_FOLDER_LAYERED})
    set(index 0)
    foreach(folders ${SKAV_FOLDER_LAYERS_${module}})
      string(APPEND text "folders ${module} ${index} ${folders}\n")
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
  foreach(shunned ${SKAV_FOLDER_SHUNS})
    string(APPEND text "shuns ${shunned}\n")
  endforeach()
  foreach(module ${modules})
    get_property(dirs GLOBAL PROPERTY SKAV_MODULE_DIRS_${module})
    list(JOIN dirs " " dirs)
    string(APPEND text "module ${module} ${dirs}\n")
  endforeach()
  foreach(target ${targets})
    get_target_property(module ${target} SKAV_MODULE)
    get_target_property(direct ${target} LINK_LIBRARIES)
    _skav_named_modules(declared "${direct}")
    _skav_visible_modules(visible ${target})
    list(JOIN declared " " declared)
    list(JOIN visible " " visible)
    string(APPEND text "declares ${module} ${declared}\n")
    string(APPEND text "sees ${module} ${visible}\n")
  endforeach()
  file(WRITE ${manifest} "${text}")
endfunction()

# skav_check_folders(PARENT LISTED ... [HELPERS ...]): every LISTED folder
# exists under PARENT, and every folder under PARENT is LISTED or one of the
# HELPERS (folders that are not built, such as shared test helpers). Used
# where the folders are named one by one so that none drops out unnoticed.
function(skav_check_folders parent)
  cmake_parse_arguments(ARG "" "" "LISTED;HELPERS" ${ARGN})
  file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${parent})
  foreach(folder ${ARG_LISTED})
    if(NOT IS_DIRECTORY ${parent}/${folder})
      message(FATAL_ERROR "${where}/${folder} is listed in ${where}/CMakeLists.txt but does not exist")
    endif()
  endforeach()
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${parent} ${parent}/*)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${parent}/${entry} AND NOT entry IN_LIST ARG_LISTED AND NOT entry IN_LIST ARG_HELPERS)
      message(FATAL_ERROR "${where}/${entry} is not listed in ${where}/CMakeLists.txt")
    endif()
  endforeach()
endfunction()

# skav_test(NAME SOURCES ... [DEPS ...] [TIMEOUT seconds]): one GoogleTest
# binary registered with CTest. A test sees the headers of what it links.
# TIMEOUT raises the time limit of each of its tests (browser sessions on a
# loaded machine); the larger of it and SKAV_TEST_TIMEOUT holds.
function(skav_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "skav_test(${name}): no test sources in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    SKAV_BINARY="$<TARGET_FILE:skav>"
    SKAV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(timeout ${SKAV_TEST_TIMEOUT})
  if(ARG_TIMEOUT AND ARG_TIMEOUT GREATER timeout)
    set(timeout ${ARG_TIMEOUT})
  endif()
  # A parameterised case is named by its suite's name generator, never by
  # the printed value of its parameter.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT ${timeout})
endfunction()

# skav_unity_alone(TARGET NAME ...): the sources of TARGET named NAME (a file
# name, in whatever folder of the target it lives) are compiled on their own
# rather than in a unity unit: for a file that clashes with another of the
# target, or one too costly to share a unit. Matching by file name keeps the
# exclusion when a file moves to another folder of its module.
function(skav_unity_alone target)
  get_target_property(sources ${target} SOURCES)
  foreach(name ${ARGN})
    set(found FALSE)
    foreach(source ${sources})
      get_filename_component(file ${source} NAME)
      if(file STREQUAL name)
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        set(found TRUE)
      endif()
    endforeach()
    if(NOT found)
      message(WARNING "skav_unity_alone(${target}): no source named ${name}")
    endif()
  endforeach()
endfunction()
