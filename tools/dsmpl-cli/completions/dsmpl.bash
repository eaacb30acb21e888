# bash completion for dsmpl: commands, options and profile names, as the
# installed dsmpl itself lists them.
_dsmpl() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
    fi
    case $prev in
        --profile)
            COMPREPLY=($(compgen -W "$(dsmpl __complete profiles 2>/dev/null)" -- "$cur"))
            return ;;
        --sort)
            COMPREPLY=($(compgen -W "name size mtime" -- "$cur"))
            return ;;
        --settings|--cacert|--password-file|--output|-o|--lib|--m3u|--save-cert)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --player)
            COMPREPLY=($(compgen -c -- "$cur"))
            return ;;
    esac
    # The options that take a value: the word after one is its value.
    local takes
    takes=" $(dsmpl __complete value-options 2>/dev/null | tr '\n' ' ') "
    if [[ $prev == --* && $takes == *" $prev "* ]]; then
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(dsmpl __complete options 2>/dev/null)" -- "$cur"))
        return
    fi
    local i w has_cmd=
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        case $w in
            -o) ((i++)) ;;
            --*=*|-*) [[ $takes == *" $w "* ]] && ((i++)) ;;
            *) has_cmd=1; break ;;
        esac
    done
    if [[ -z $has_cmd ]]; then
        COMPREPLY=($(compgen -W "$(dsmpl __complete commands 2>/dev/null)" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _dsmpl dsmpl
