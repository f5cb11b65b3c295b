# Writes the pkg-config file for an installation below PREFIX, with every
# directory a plain absolute path (pkg-config prints them as they stand, and
# drops the system's own directories).
#   cmake -DTEMPLATE=... -DOUTPUT=... -DPREFIX=... -DLIBDIR=... -DINCLUDEDIR=...
#         -DDESCRIPTION=... -DVERSION=... -P write_pc.cmake
# LIBDIR and INCLUDEDIR are relative to PREFIX, or absolute.
foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${${dir}}")
        set(VARKEL_PC_${dir} "${${dir}}")
    else()
        set(VARKEL_PC_${dir} "\${prefix}/${${dir}}")
    endif()
endforeach()
string(REGEX REPLACE "(.)/+$" "\\1" VARKEL_PC_PREFIX "${PREFIX}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
