# The generated static files of the built-in themes: graph libraries,
# compiled stylesheet, editor bundle and fonts, built by
# themes/pipeline/assets.mjs from themes/node_modules (npm ci through
# scripts/install-deps.sh) and Debian packages into SKAV_THEME_ASSETS_DIR,
# which the theme tree embeds beside themes/. Each group reruns only when
# its inputs change.
set(SKAV_THEMES_DIR ${PROJECT_SOURCE_DIR}/themes)
set(SKAV_THEME_ASSETS_DIR ${PROJECT_BINARY_DIR}/theme-assets)
# Tests compare the embedded tree with the files it came from.
set_property(GLOBAL PROPERTY SKAV_THEME_ASSETS_DIR ${SKAV_THEME_ASSETS_DIR})

find_program(SKAV_NODE NAMES node nodejs)
if(NOT SKAV_NODE)
  message(FATAL_ERROR "node is not installed: run scripts/install-deps.sh")
endif()
if(NOT EXISTS ${SKAV_THEMES_DIR}/node_modules)
  message(FATAL_ERROR "themes/node_modules is missing: run scripts/install-deps.sh "
                      "(it installs the themes' npm packages pinned by themes/package-lock.json)")
endif()

# The theme folders (those holding a theme.toml) and every file in them.
# node_modules and the pipeline's own sources are not themes.
file(GLOB skav_theme_tops CONFIGURE_DEPENDS LIST_DIRECTORIES true ${SKAV_THEMES_DIR}/*/theme.toml)
set(SKAV_THEME_SOURCE_FILES "")
foreach(manifest ${skav_theme_tops})
  get_filename_component(dir ${manifest} DIRECTORY)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  list(APPEND SKAV_THEME_SOURCE_FILES ${files})
endforeach()
# The list itself is an input too, rewritten only when it changes: a file
# removed from a theme then rebuilds what was made from the old list.
set(SKAV_THEME_FILE_LIST ${PROJECT_BINARY_DIR}/theme-files.txt)
string(REPLACE ";" "\n" list_text "${SKAV_THEME_SOURCE_FILES}")
set(old_list "")
if(EXISTS ${SKAV_THEME_FILE_LIST})
  file(READ ${SKAV_THEME_FILE_LIST} old_list)
endif()
if(NOT old_list STREQUAL "${list_text}\n")
  file(WRITE ${SKAV_THEME_FILE_LIST} "${list_text}\n")
endif()
set(skav_theme_pages ${SKAV_THEME_SOURCE_FILES})
list(FILTER skav_theme_pages INCLUDE REGEX "\\.(html|js)$")

set(pipeline ${SKAV_THEMES_DIR}/pipeline)
set(lock ${SKAV_THEMES_DIR}/package-lock.json)
set(SKAV_THEME_ASSET_FILES "")
# skav_theme_assets(<task> OUTPUTS <files relative to the assets dir>... DEPENDS <inputs>...)
function(skav_theme_assets task)
  cmake_parse_arguments(A "" "" "OUTPUTS;DEPENDS" ${ARGN})
  list(TRANSFORM A_OUTPUTS PREPEND ${SKAV_THEME_ASSETS_DIR}/)
  add_custom_command(
    OUTPUT ${A_OUTPUTS}
    COMMAND ${SKAV_NODE} ${pipeline}/assets.mjs ${task} ${SKAV_THEME_ASSETS_DIR}
    DEPENDS ${pipeline}/assets.mjs ${SKAV_THEMES_DIR}/package.json ${lock} ${A_DEPENDS}
    COMMENT "Building the themes' ${task} files"
    VERBATIM)
  set(SKAV_THEME_ASSET_FILES ${SKAV_THEME_ASSET_FILES} ${A_OUTPUTS} PARENT_SCOPE)
endfunction()

set(sigma default/static/vendor/sigma)
skav_theme_assets(vendor
  OUTPUTS ${sigma}/sigma.min.js ${sigma}/sigma-LICENSE.txt
          ${sigma}/graphology.min.js ${sigma}/graphology-LICENSE.txt
          ${sigma}/graphology-layout-forceatlas2.min.js ${sigma}/graphology-layout-forceatlas2-LICENSE.txt
  DEPENDS ${pipeline}/forceatlas2-entry.mjs)
skav_theme_assets(css
  OUTPUTS default/static/theme.css
  DEPENDS ${pipeline}/tailwind.config.cjs ${pipeline}/theme.input.css ${skav_theme_pages} ${SKAV_THEME_FILE_LIST})
skav_theme_assets(editor
  OUTPUTS default/static/vendor/codemirror/codemirror.min.js default/static/vendor/codemirror/codemirror-LICENSE.txt
  DEPENDS ${pipeline}/editor-entry.mjs ${pipeline}/crdt.mjs ${pipeline}/live-collab.mjs)
skav_theme_assets(inter
  OUTPUTS default/static/Inter-Regular.ttf default/static/Inter-Bold.ttf default/static/Inter-LICENSE.txt)
file(GLOB courier_fonts /usr/share/fonts/opentype/courier-prime/*.otf)
skav_theme_assets(courier
  DEPENDS ${courier_fonts}
  OUTPUTS fountain/static/CourierPrime-Regular.woff2 fountain/static/CourierPrime-Bold.woff2
          fountain/static/CourierPrime-Italic.woff2 fountain/static/CourierPrime-BoldItalic.woff2
          fountain/static/OFL.txt)
