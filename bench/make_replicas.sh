#!/usr/bin/env bash
# Whole-system replicas of the villin-in-water data for benchmarks at users' sizes.
#   bash bench/make_replicas.sh [villin_dir] [out_dir] [frames]
# For n in 1 2 3 writes out_dir/vil_n{n}.gro (first frame) and vil_n{n}.xtc
# (the first `frames` frames, each replicated with `gmx genconf -nbox n n n`):
# 9,697, 77,576 and 261,819 atoms in a rhombic dodecahedron. Also a cubic
# protein-in-water box (`gmx solvate` around villin) and its replicas,
# cube_n{n}.gro / .xtc (the one structure repeated), for analyses that need
# an orthorhombic cell, and vil_n{n}.tpr for the GROMACS tools that need charges.
# The villin run's protein lies split by the dodecahedron's faces, and so does
# every copy of it in vil_n{n}; vilw_n{n}.gro / .xtc replicate the same frames
# with every molecule made whole first (`gmx trjconv -pbc mol`).
set -euo pipefail
data=$(realpath "${1:-../shared/data/villin}")
out=${2:-bench_work/replicas}
frames=${3:-3}
mkdir -p "$out"; out=$(realpath "$out")
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$work"
# Frames are 0.5 ps apart: the first `frames` end at (frames - 1) / 2 ps.
gmx -quiet trjconv -f "$data/vil.xtc" -s "$data/vil.gro" -o f.gro -sep -e "$(awk -v f="$frames" 'BEGIN{print (f-1)/2}')" <<<0 >/dev/null 2>&1
# The cubic box: villin alone, centred in a cube 1.2 nm past it, filled with water.
awk 'NR == 1 {print; next} NR == 2 {next} {line[NR] = $0; last = NR}
     END { n = 0; for (i = 3; i < last; i++) if (substr(line[i], 6, 5) !~ /SOL|NA|CL/) prot[++n] = line[i];
           print n; for (i = 1; i <= n; i++) print prot[i]; print line[last] }' "$data/vil.gro" > prot.gro
gmx -quiet editconf -f prot.gro -o protbox.gro -c -d 1.2 -bt cubic >/dev/null 2>&1
gmx -quiet solvate -cp protbox.gro -cs spc216.gro -o cube.gro >/dev/null 2>&1
# Run inputs for the GROMACS tools that need charges (gmx spol): the villin
# topology with its molecules repeated once per copy, as genconf orders them.
cp -r "$data/topol.top" .
printf 'integrator=steep\nnsteps=0\ncutoff-scheme=Verlet\n' > em.mdp
mols=$(awk '/^\[ *molecules *\]/{m=1; next} m && NF == 2 && $1 !~ /^;/' topol.top)
head_top=$(awk '/^\[ *molecules *\]/{print; exit} {print}' topol.top)
gmx -quiet grompp -f em.mdp -c "$data/vil.gro" -p topol.top -o whole.tpr -maxwarn 5 >/dev/null 2>&1
gmx -quiet trjconv -f "$data/vil.xtc" -s whole.tpr -o w.gro -pbc mol -sep -e "$(awk -v f="$frames" 'BEGIN{print (f-1)/2}')" <<<0 >/dev/null 2>&1
for n in 1 2 3; do
  parts=() wparts=()
  for ((i = 0; i < frames; i++)); do
    gmx -quiet genconf -f "f$i.gro" -nbox $n $n $n -o "r${n}_$i.gro" >/dev/null 2>&1
    parts+=("r${n}_$i.gro")
    gmx -quiet genconf -f "w$i.gro" -nbox $n $n $n -o "w${n}_$i.gro" >/dev/null 2>&1
    wparts+=("w${n}_$i.gro")
  done
  cp "w${n}_0.gro" "$out/vilw_n$n.gro"
  cat "${wparts[@]}" > all.gro
  gmx -quiet trjconv -f all.gro -s "w${n}_0.gro" -o "$out/vilw_n$n.xtc" <<<0 >/dev/null 2>&1
  cp "r${n}_0.gro" "$out/vil_n$n.gro"
  { echo "$head_top"; for ((i = 0; i < n * n * n; i++)); do echo "$mols"; done; } > "top_n$n.top"
  gmx -quiet grompp -f em.mdp -c "r${n}_0.gro" -p "top_n$n.top" -o "$out/vil_n$n.tpr" -maxwarn 5 >/dev/null 2>&1
  cat "${parts[@]}" > all.gro
  gmx -quiet trjconv -f all.gro -s "r${n}_0.gro" -o "$out/vil_n$n.xtc" <<<0 >/dev/null 2>&1
  gmx -quiet genconf -f cube.gro -nbox $n $n $n -o "cube_n$n.gro" >/dev/null 2>&1
  cp "cube_n$n.gro" "$out/cube_n$n.gro"
  for ((i = 0; i < frames; i++)); do cat "cube_n$n.gro"; done > all.gro
  gmx -quiet trjconv -f all.gro -s "cube_n$n.gro" -o "$out/cube_n$n.xtc" <<<0 >/dev/null 2>&1
done
ls -l "$out"
