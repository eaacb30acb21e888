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
        --settings|--cacert|--password-file|--output|-o|--lib)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --url|--host|--port|--user|--otp|--pin-sha256|--connect-timeout|--timeout|--stall-timeout|--retry|--head|--range|--dest|--parent)
            return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(dsmpl __complete options 2>/dev/null)" -- "$cur"))
        return
    fi
    local w has_cmd=
    for w in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        case $w in -*) ;; *) has_cmd=1 ;; esac
    done
    if [[ -z $has_cmd ]]; then
        COMPREPLY=($(compgen -W "$(dsmpl __complete commands 2>/dev/null)" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _dsmpl dsmpl
