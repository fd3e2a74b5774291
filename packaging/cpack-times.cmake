# Run by cpack once it has installed the files of a package and the programs are
# stripped (CPACK_PRE_BUILD_SCRIPTS, after debug-symbols.cmake): every file gets the
# time SOURCE_DATE_EPOCH, when set, so that the same commit gives the same package
# whenever its files were made. (rpmbuild only clamps later times to it; CPack's .deb
# takes it by itself.)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND find "${CPACK_TEMPORARY_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
    COMMAND_ERROR_IS_FATAL ANY)
endif()
