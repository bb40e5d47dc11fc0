# Writes the man page of varnelle-cli from the texts of its --help options.
# Usage: cmake -DCLI=path/to/varnelle-cli -DOUTPUT=varnelle-cli.1 -P ManPage.cmake

function(help_text result)
    execute_process(COMMAND ${CLI} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${CLI} ${ARGN} failed (${status})")
    endif()
    # roff: backslashes escaped, a leading "." or "'" is not a request, "-" is a minus.
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    set(${result} "${text}" PARENT_SCOPE)
endfunction()

help_text(main --help)
help_text(index index --help)
help_text(search search --help)
execute_process(COMMAND ${CLI} --version OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)

# The first line of the main help says what the program is; the rest is shown as it prints.
string(FIND "${main}" "\n" end)
string(SUBSTRING "${main}" 0 ${end} summary)
string(REGEX REPLACE "^Varnelle: " "" summary "${summary}")
math(EXPR end "${end} + 1")
string(SUBSTRING "${main}" ${end} -1 main)

file(WRITE ${OUTPUT} ".TH VARNELLE\\-CLI 1 \"\" \"${version}\" \"User Commands\"
.SH NAME
varnelle\\-cli \\- ${summary}
.SH SYNOPSIS
.B varnelle\\-cli index
[\\fIOPTIONS\\fR] \\fIDB\\fR...
.br
.B varnelle\\-cli search
[\\fIOPTIONS\\fR] \\fIQUERY\\fR \\fIDB\\fR...
.SH DESCRIPTION
.nf
${main}.fi
.SH COMMANDS
.SS index
.nf
${index}.fi
.SS search
.nf
${search}.fi
")
