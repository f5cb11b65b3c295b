# Where the installation puts things, and the installed files that depend on
# the prefix.

# GNUInstallDirs takes Debian's multiarch library directory (lib/<triplet>)
# only when the prefix given at configure time is /usr. The Debian packages
# are made from a build configured for the default prefix, /usr/local, and
# installed below /usr, so on a multiarch system the library directory is
# lib/<triplet> for every prefix; the linker, pkg-config and find_package
# search it below /usr/local too. A CMAKE_INSTALL_LIBDIR given is kept.
if(VARKEL_TOP_LEVEL AND NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE
        AND CMAKE_SYSTEM_NAME MATCHES "^(Linux|kFreeBSD|GNU)$" AND EXISTS /etc/debian_version)
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)

# varkel_gzip(SOURCE OUTPUT): OUTPUT is SOURCE compressed as Debian installs
# man pages and changelogs: at the highest level, without the file's name and
# time, so that the same source gives the same bytes.
find_program(VARKEL_GZIP gzip)
function(varkel_gzip source output)
    if(NOT VARKEL_GZIP)
        message(FATAL_ERROR "gzip is needed to compress ${source}")
    endif()
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(name ${output} NAME)
    string(REGEX REPLACE "\\.gz$" "" plain ${output})
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
        COMMAND ${VARKEL_GZIP} -9nf ${plain}
        DEPENDS ${source}
        COMMENT "Compressing ${output}"
        VERBATIM)
    string(MAKE_C_IDENTIFIER "varkel_gzip_${name}" target)
    add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# varkel_install_pc(TEMPLATE COMPONENT): installs the pkg-config file
# configured from TEMPLATE in plain absolute paths. The prefix is the one
# installed to, known only at install time (cpack installs below /usr what was
# configured for /usr/local), so the file is written then; the build tree's
# copy names the configured prefix.
function(varkel_install_pc template component)
    get_filename_component(template ${template} ABSOLUTE)
    set(pc ${PROJECT_BINARY_DIR}/${PROJECT_NAME}.pc)
    set(installed ${PROJECT_BINARY_DIR}/pkgconfig-install/${PROJECT_NAME}.pc)
    set(write_pc ${PROJECT_SOURCE_DIR}/cmake/write_pc.cmake)
    set(arguments -DTEMPLATE=${template} -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
        -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR} -DDESCRIPTION=${PROJECT_DESCRIPTION}
        -DVERSION=${PROJECT_VERSION})
    execute_process(COMMAND ${CMAKE_COMMAND} ${arguments} -DPREFIX=${CMAKE_INSTALL_PREFIX}
        -DOUTPUT=${pc} -P ${write_pc} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "${write_pc} failed to write ${pc}")
    endif()
    string(REPLACE ";" "\" \"" quoted "${arguments}")
    install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" \"${quoted}\"
            \"-DPREFIX=\${CMAKE_INSTALL_PREFIX}\" \"-DOUTPUT=${installed}\" -P \"${write_pc}\"
            RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR \"${write_pc} failed to write ${installed}\")
        endif()"
        COMPONENT ${component})
    install(FILES ${installed} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${component})
endfunction()
