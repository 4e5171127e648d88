# What `cmake --install` and `cpack -G DEB` put on a system: the program,
# its man page and its bash, zsh and fish completions.
#
# The program installed is the one the build made, stripped as it is
# installed, so that an install or a package needs no second build: the
# code is the optimised code of the build (-O2 and NDEBUG in RelWithDebInfo
# and Release), only the debug information is left behind.
include(GNUInstallDirs)

# The man page and the completions come from the program's own definition
# (`skav man`, `skav completions SHELL`), made again whenever skav is.
set(SKAV_SHARE_DIR ${PROJECT_BINARY_DIR}/share)
set(skav_share_files ${SKAV_SHARE_DIR}/skav.1 ${SKAV_SHARE_DIR}/skav.bash ${SKAV_SHARE_DIR}/_skav
                     ${SKAV_SHARE_DIR}/skav.fish)
add_custom_command(OUTPUT ${skav_share_files}
  COMMAND ${CMAKE_COMMAND} -DSKAV=$<TARGET_FILE:skav> -DOUT=${SKAV_SHARE_DIR}
          -P ${PROJECT_SOURCE_DIR}/cmake/gen_share.cmake
  DEPENDS skav ${PROJECT_SOURCE_DIR}/cmake/gen_share.cmake
  COMMENT "Writing the man page and the shell completions"
  VERBATIM)
add_custom_target(skav_share ALL DEPENDS ${skav_share_files})

install(TARGETS skav RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# DESTDIR is set when cpack stages the package.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/skav\" COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${SKAV_SHARE_DIR}/skav.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${SKAV_SHARE_DIR}/skav.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME skav)
# Debian's zsh reads the completions packages ship from vendor-completions.
install(FILES ${SKAV_SHARE_DIR}/_skav DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${SKAV_SHARE_DIR}/skav.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The Debian package: its dependencies are those dpkg-shlibdeps finds for
# the libraries the installed program links.
set(CPACK_PACKAGE_NAME skav)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Knowledge management over a vault of Markdown pages")
set(CPACK_PACKAGE_CONTACT "skav developers <skav@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# skav starts git for history, saves and theme installs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS git)
# gzip packs the 60 MB program several times faster than the default xz.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
include(CPack)
