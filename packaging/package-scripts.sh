# shellcheck shell=sh
# What the package's scripts share: the .deb's postinst and prerm and the .rpm's %post and
# %preun source this file (installed as /usr/lib/zud-agent/package-scripts.sh). Every function
# ignores what it cannot do; none ends the script.

zud_unit=zud-agent.service
zud_enrolled_unit=/etc/systemd/system/zud-agent.service
zud_enrolled_binary=/usr/local/bin/zud-agent
zud_packaged_binary=/usr/bin/zud-agent
# Seconds between the end of the command that removed the agent and the stop of its service:
# time for the agent to deliver that command's result.
zud_stop_grace=2

# The service's main process id; nothing when none runs.
zud_main_pid() {
	zud_pid=$(systemctl --system show -p MainPID --value "$zud_unit" 2>/dev/null) || zud_pid=
	case $zud_pid in
	'' | 0 | *[!0-9]*) ;;
	*) echo "$zud_pid" ;;
	esac
}

# True when the process takes SIGHUP: its status shows signal 1 (the lowest bit of the
# hexadecimal masks) blocked or caught. An agent built before the restart on SIGHUP does
# neither, and would die of it.
zud_takes_sighup() { # pid
	[ -r "/proc/$1/status" ] || return 1
	while read -r zud_key zud_mask; do
		case $zud_key in
		SigBlk: | SigCgt:)
			case $zud_mask in *[13579bdfBDF]) return 0 ;; esac
			;;
		esac
	done <"/proc/$1/status"
	return 1
}

# Has a running service restart into the executable now on disk: SIGHUP, which the agent
# carries out once no command runs, under the same process id. A restart through systemd would
# stop every process of the service, this installation included when it came as one of the
# agent's commands; so would SIGHUP to an agent that does not take it.
zud_restart_running_service() {
	systemctl --system is-active --quiet "$zud_unit" || return 0
	zud_main=$(zud_main_pid)
	if [ -n "$zud_main" ] && zud_takes_sighup "$zud_main"; then
		systemctl --system kill --kill-who=main --signal=HUP "$zud_unit" >/dev/null || true
		return 0
	fi
	echo "zud-agent: the running service (process ${zud_main:-unknown}) cannot restart itself; the new version runs from its next restart (systemctl restart zud-agent)."
}

# A host enrolled before the package came: the unit that `zud-agent enroll` wrote overrides the
# package's and runs the copy in /usr/local/bin. When it is exactly such a unit (the package's
# without its reload line, naming the copy; its documentation line aside), the package's unit
# takes over, with the boot links, and the copy becomes a link to the package's executable, so
# that a service running from it restarts into the package's version on SIGHUP. Any other unit
# there is the administrator's: left alone, and the output says what runs. True when the unit
# was taken over.
zud_adopt_enrolled_unit() { # the package's unit
	[ -e "$zud_enrolled_unit" ] || return 1
	zud_want=$(sed -e '/^ExecReload=/d' -e '/^Documentation=/d' \
		-e "s|^ExecStart=$zud_packaged_binary run\$|ExecStart=$zud_enrolled_binary run|" "$1")
	zud_have=$(sed -e '/^Documentation=/d' "$zud_enrolled_unit")
	if [ "$zud_want" != "$zud_have" ]; then
		zud_runs=$(sed -n 's/^ExecStart=//p' "$zud_enrolled_unit")
		echo "zud-agent: $zud_enrolled_unit overrides the package's unit and runs \"$zud_runs\"; to run $zud_packaged_binary, remove that file, then: systemctl daemon-reload; systemctl reenable zud-agent; systemctl restart zud-agent"
		return 1
	fi
	zud_enabled=
	if systemctl --system is-enabled --quiet "$zud_unit" 2>/dev/null; then zud_enabled=1; fi
	# The boot links name the unit in /etc: they go while it is still there.
	systemctl --system disable --quiet "$zud_unit" >/dev/null 2>&1 || true
	rm -f "$zud_enrolled_unit"
	systemctl --system daemon-reload >/dev/null 2>&1 || true
	if [ -n "$zud_enabled" ]; then
		systemctl --system enable --quiet "$zud_unit" >/dev/null 2>&1 || true
	fi
	if [ -e "$zud_enrolled_binary" ] || [ -L "$zud_enrolled_binary" ]; then
		ln -sfn "$zud_packaged_binary" "$zud_enrolled_binary"
	fi
	echo "zud-agent: the service now runs $zud_packaged_binary from the package's unit; the unit of zud-agent enroll is removed and $zud_enrolled_binary links to $zud_packaged_binary."
	return 0
}

# True when this script runs inside the service, as one of the agent's commands (its control
# group is the service's): stopping the service would end the script and its caller with it.
zud_inside_service() {
	grep -Eqs "/$zud_unit(/|\$)" /proc/self/cgroup
}

# The ancestor of this script that the service's main process started (the command's shell);
# nothing when there is none.
zud_command_process() { # main pid
	[ -n "$1" ] || return 0
	zud_at=self
	while [ -r "/proc/$zud_at/status" ]; do
		zud_parent=
		while read -r zud_key zud_value; do
			if [ "$zud_key" = PPid: ]; then
				zud_parent=$zud_value
				break
			fi
		done <"/proc/$zud_at/status"
		case $zud_parent in '' | 0 | 1) return 0 ;; esac
		if [ "$zud_parent" = "$1" ]; then
			[ "$zud_at" = self ] || echo "$zud_at"
			return 0
		fi
		zud_at=$zud_parent
	done
}

# Removal that came as one of the agent's commands: the service leaves the boot now and stops
# once that command has ended and the agent has had time to answer it. A transient unit outside
# the service waits for it; without one the stop is only queued, and then ends the command.
zud_disable_from_inside() {
	systemctl --system disable --quiet "$zud_unit" >/dev/null 2>&1 || true
	zud_shell=$(zud_command_process "$(zud_main_pid)")
	if [ -n "$zud_shell" ] && systemd-run --system --quiet --collect \
		--description="zud-agent: stop after its removal" /bin/sh -c \
		"tail --pid=$zud_shell -f /dev/null; sleep $zud_stop_grace; systemctl --system stop $zud_unit" \
		>/dev/null 2>&1; then
		return 0
	fi
	systemctl --system stop --no-block "$zud_unit" >/dev/null 2>&1 || true
}

# Stops the service and removes its boot links while its unit still exists: once it is gone,
# systemd can no longer disable it and the links of `zud-agent enroll` would stay.
zud_disable_service() {
	if zud_inside_service; then
		zud_disable_from_inside
	else
		systemctl --system disable --now "$zud_unit" >/dev/null 2>&1 || true
	fi
}
