# Writes the Debian changelog at SOURCE as an RPM %changelog at OUTPUT, so
# that both packages tell the same history from one file:
#   copyfile (1.0.0) unstable; urgency=medium      * Wed Dec 16 2026 WHO - 1.0.0-1
#     * An item,                              ->    - An item,
#       continued.                                    continued.
#    -- WHO  Wed, 16 Dec 2026 20:00:00 +0000
function(copyfile_rpm_changelog source output)
  file(STRINGS ${source} lines)
  set(text "")
  set(items "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[a-z0-9.+-]+ \\(([^)]+)\\)")
      set(version ${CMAKE_MATCH_1})
      set(items "")
    elseif(line MATCHES "^  \\* (.*)$")
      string(APPEND items "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    (.*)$")
      string(APPEND items "  ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^ -- (.+)  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
      set(who ${CMAKE_MATCH_1})
      set(day ${CMAKE_MATCH_2})
      set(month ${CMAKE_MATCH_3})
      set(year ${CMAKE_MATCH_4})
      # RPM wants the weekday too: the Debian line has it first.
      string(REGEX MATCH "  ([A-Z][a-z][a-z])," weekday "${line}")
      set(weekday ${CMAKE_MATCH_1})
      string(APPEND text "* ${weekday} ${month} ${day} ${year} ${who} - ${version}-1\n${items}\n")
    endif()
  endforeach()
  file(WRITE ${output} "${text}")
endfunction()
