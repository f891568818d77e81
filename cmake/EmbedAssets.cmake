# Page assets: ui/build.mjs assembles them (our files, bundled libsodium, jsQR; the project's
# version written into page.js), then the embed_assets tool compresses the served table into
# a generated C++ source.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
find_program(NODE_EXECUTABLE node REQUIRED)

set(YOL_EMBED_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
# The publisher's site (a host name) the recovery sheet names; empty, the sheet names none.
set(YOL_PUBLISHER_SITE "" CACHE STRING "Host name of the publisher's site named on recovery sheets (empty: none)")
set(YOL_ASSET_PATHS
  index.html styles.css page.js shell.js sodium.js vault.js chat-crypto.js vault-panels.js boot.js
  vendor/jsQR.js vendor/JSQR-VERSION.txt chat-panel.js trust.js pairing.js settings.js derive-worker.js)

if(NOT TARGET embed_assets)
  add_executable(embed_assets ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp)
  target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLIENC)
endif()

function(yol_embed_assets OUT_CPP)
  get_filename_component(ui_src ${YOL_EMBED_CMAKE_DIR}/../ui ABSOLUTE)
  set(ui_out ${CMAKE_BINARY_DIR}/ui)
  # Globbed so a page file added later is picked up on the next configure; the build scripts
  # (*.mjs) count too, since what they change is in the output.
  file(GLOB ui_inputs CONFIGURE_DEPENDS ${ui_src}/*.js ${ui_src}/*.mjs ${ui_src}/*.html ${ui_src}/*.css)
  set(built)
  foreach(p IN LISTS YOL_ASSET_PATHS)
    list(APPEND built ${ui_out}/${p})
  endforeach()
  add_custom_command(
    OUTPUT ${built}
    COMMAND ${NODE_EXECUTABLE} ${ui_src}/build.mjs ${ui_out} ${PROJECT_VERSION} --site=${YOL_PUBLISHER_SITE}
    # Touch so the outputs are newer than their inputs even when build.mjs left them unchanged.
    COMMAND ${CMAKE_COMMAND} -E touch ${built}
    DEPENDS ${ui_inputs} ${ui_src}/package-lock.json
    COMMENT "Assembling page assets"
    VERBATIM)
  add_custom_command(
    OUTPUT ${OUT_CPP}
    COMMAND embed_assets ${OUT_CPP} ${ui_out} ${YOL_ASSET_PATHS}
    DEPENDS embed_assets ${built}
    COMMENT "Embedding page assets"
    VERBATIM)
endfunction()
