// The completion scripts. Each asks the program itself for the candidates
// (see complete.h), so they never go stale when commands change.
#include <string>

#include "command/complete.h"

namespace command {

namespace {

// The program is called with __completeNoDesc and the words up to the cursor. Its output is
// candidate lines, then a last line ":<number>" read as bits. Bit 1 ends with no completions. Bit
// 2 turns off the trailing space. When no candidate comes back and bit 4 is clear, bash falls back
// to file names. Bash replaces only the last piece of a word split at "=" or ":", so each
// candidate loses the text before that piece.
constexpr std::string_view kBash = R"script(# bash completion for @NAME@
# Load it into this shell:  source <(@NAME@ completion bash)
# or for every shell:       @NAME@ completion bash > /etc/bash_completion.d/@NAME@

_@FN@_complete() {
    local words=() i w
    # bash cuts words at "=" and ":"; join the pieces so the program sees
    # the words as they were typed.
    for ((i = 1; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if ((${#words[@]})) && [[ $w == [=:]* || ${words[-1]} == *[=:] ]]; then
            words[-1]+=$w
        else
            words+=("$w")
        fi
    done
    local cur=${COMP_WORDS[COMP_CWORD]}
    # What bash replaces is only the last piece: drop what comes before it.
    local prefix=${words[-1]%"$cur"}

    local out lines=() line directive
    out=$("${COMP_WORDS[0]}" __completeNoDesc "${words[@]}" 2>/dev/null) || return 0
    mapfile -t lines <<<"$out"
    ((${#lines[@]})) || return 0
    directive=${lines[-1]#:}
    unset 'lines[-1]'
    [[ $directive =~ ^[0-9]+$ ]] || return 0

    COMPREPLY=()
    ((directive & 1)) && return 0
    for line in "${lines[@]}"; do
        [[ -n $line ]] && COMPREPLY+=("${line#"$prefix"}")
    done
    if ((${#COMPREPLY[@]})); then
        ((directive & 2)) && compopt -o nospace 2>/dev/null
    elif ! ((directive & 4)); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
}

complete -F _@FN@_complete @NAME@
)script";

// Uses __complete, whose lines may be "value<TAB>description". Colons in a value are escaped
// because _describe splits value from description at a colon. Bit 2 becomes -S '' so no suffix is
// added. When loaded from $fpath, funcstack[1] is the function itself and it completes at once;
// when sourced, it only registers through compdef.
constexpr std::string_view kZsh = R"script(#compdef @NAME@
# zsh completion for @NAME@
# Load it into this shell (after compinit):  source <(@NAME@ completion zsh)
# or save it as _@NAME@ in a directory of your $fpath.

_@FN@() {
    local out directive line value desc
    local -a lines items opts
    out=$("${words[1]}" __complete "${(@)words[2,CURRENT]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    (( ${#lines} )) || return 1
    directive=${lines[-1]#:}
    lines[-1]=()
    (( directive & 1 )) && return 1
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        value=${line%%$'\t'*}
        desc=
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        items+=("${value//:/\\:}${desc:+:$desc}")
    done
    if (( ${#items} )); then
        (( directive & 2 )) && opts=(-S '')
        _describe -t candidates 'candidates' items "${opts[@]}"
        return
    fi
    (( directive & 4 )) || _files
}

if [[ ${funcstack[1]} == _@FN@ ]]; then
    _@FN@ "$@"
else
    compdef _@FN@ @NAME@
fi
)script";

// The current token is always passed as the last word, even when empty, so the program completes a
// new word after a space. Lines are printed as they came, letting fish read any tab-separated
// description. complete -f turns off fish's own file completion, so paths come only from
// __fish_complete_path, and only when bit 4 is clear.
constexpr std::string_view kFish = R"script(# fish completion for @NAME@
# Load it into this shell:  @NAME@ completion fish | source
# or save it as ~/.config/fish/completions/@NAME@.fish

function __@FN@_complete
    set -l words (commandline -opc)
    set -l program $words[1]
    set -e words[1]
    set -l current (commandline -ct)
    set -l out (command $program __complete $words $current 2>/dev/null)
    or return
    set -q out[1]; or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    string match -qr '^[0-9]+$' -- $directive; or return
    test (math "bitand($directive, 1)") -eq 0; or return
    if set -q out[1]
        printf '%s\n' $out
    else if test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path $current
    end
end

complete -c @NAME@ -f -a '(__@FN@_complete)'
)script";

// Only elements that start before the cursor are passed on. An empty word is appended when
// completing a new argument, written as "" before PowerShell 7.3. A candidate with no description
// uses its value as the tooltip.
constexpr std::string_view kPowershell = R"script(# powershell completion for @NAME@
# Load it into this shell:  @NAME@ completion powershell | Out-String | Invoke-Expression
# or add that line to your $PROFILE.

Register-ArgumentCompleter -Native -CommandName '@NAME@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $elements = @($commandAst.CommandElements | Where-Object { $_.Extent.StartOffset -lt $cursorPosition })
    $program = $elements[0].ToString()
    $words = @($elements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($wordToComplete -eq '') {
        # Before 7.3 an empty argument only reaches a program written as "".
        if ($PSVersionTable.PSVersion -ge [version]'7.3') { $words += '' } else { $words += '""' }
    }
    $out = @(& $program __complete @words 2>$null)
    if ($out.Count -eq 0) { return }
    $directive = 0
    if (-not [int]::TryParse($out[-1].TrimStart(':'), [ref]$directive)) { return }
    if ($directive -band 1) { return }
    foreach ($line in ($out | Select-Object -SkipLast 1)) {
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $value = $parts[0]
        $desc = if ($parts.Count -gt 1 -and $parts[1]) { $parts[1] } else { $value }
        [System.Management.Automation.CompletionResult]::new($value, $value, 'ParameterValue', $desc)
    }
}
)script";

// Puts name in place of @NAME@ as it is given, and in place of @FN@ with every character that is
// not an ASCII letter or digit turned into '_': "my-app" gives "my_app". Only the template is
// scanned, never the output, so a name holding "@NAME@" is not expanded again.
std::string fill(std::string_view text, std::string_view name) {
    // Function names: letters, digits and underscores only.
    std::string fn(name);
    for (char& c : fn)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
    std::string out;
    // The extra 256 bytes allow for the names that are substituted in.
    out.reserve(text.size() + 256);
    while (!text.empty()) {
        std::size_t at = text.find('@');
        // When no '@' is left, substr(0, npos) copies the rest of the template before the loop
        // stops.
        out += text.substr(0, at);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at);
        if (text.starts_with("@NAME@")) {
            out += name;
            text.remove_prefix(6);
        } else if (text.starts_with("@FN@")) {
            out += fn;
            text.remove_prefix(4);
        } else {
            out += '@';
            text.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace

// Each of these fills one script template with the program name.
std::string bashScript(std::string_view name) { return fill(kBash, name); }
std::string zshScript(std::string_view name) { return fill(kZsh, name); }
std::string fishScript(std::string_view name) { return fill(kFish, name); }
std::string powershellScript(std::string_view name) { return fill(kPowershell, name); }

}  // namespace command
