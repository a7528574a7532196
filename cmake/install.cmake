# What `cmake --install` (and `make install`) puts under the prefix, and the Debian package
# that `make deb` makes of it with CPack:
#
#   bin/leveldb, bin/leveldb-dump                     stripped, whatever the build type
#   share/man/man1/leveldb.1, leveldb-dump.1          from man/
#   share/bash-completion/completions/leveldb         from completion/leveldb.bash, also
#   share/bash-completion/completions/leveldb-dump    under the name bash-completion looks for
#
# Nothing else of the build (tests, benchmarks, fuzzers, the seed writer) is installed.
include(GNUInstallDirs)

# The programs are installed stripped even without `cmake --install --strip`: the release
# build keeps its debug information for the tests and benchmarks, which would make the
# installed binaries some twenty times their size. CMake's own strip step for installed
# executables runs when this variable is set in the install script, and it is set here, before
# the rules of the programs, in the same script.
install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
foreach(program IN ITEMS leveldb leveldb-dump)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/man/leveldb.1 ${PROJECT_SOURCE_DIR}/man/leveldb-dump.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
foreach(program IN ITEMS leveldb leveldb-dump)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/leveldb.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
endforeach()

# The install rules themselves: an install of this build tree under a scratch prefix holds
# the stripped programs, the man pages documenting every option of the help, a working
# completion, and a tool that round-trips the example data. (Not for the Windows build: its
# programs run under a launcher, and the check is a shell script of the build host.)
if(LEVELDB_BUILD_TESTS AND NOT WIN32)
  add_test(NAME install_tree
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-install.sh ${PROJECT_BINARY_DIR})
endif()

# The Debian package (cpack -G DEB, run by `make deb` on the release build).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME leveldb-tool)
if(PROJECT_VERSION)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  # The version the help's title names, while the project declares none.
  set(CPACK_PACKAGE_VERSION 1.0)
endif()
set(CPACK_PACKAGE_CONTACT "leveldb tool maintainers <leveldb-tool@localhost>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "create, import, export, count and inspect databases in the LevelDB format")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}
leveldb is a console utility with its own log-structured merge storage engine for
database directories in the LevelDB on-disk format: it creates databases, imports and
exports tab-separated records (also in escaped and hex formats that carry any bytes),
counts them, and gets, puts and deletes single records. leveldb-dump prints what the
journals, manifests and tables of a database hold.")
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The libraries the programs link (libc, libstdc++, libgcc, Snappy) are read from the
# binaries by dpkg-shlibdeps where it is installed (dpkg-dev); without it the package names
# the ones a Debian 12 build links.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libsnappy1v5")
endif()
include(CPack)
