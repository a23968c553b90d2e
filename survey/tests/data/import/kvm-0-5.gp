# One-way hand-off latency between CPUs 0-5, in ns: the matrix in a data block, drawn as a heatmap.
set title "CPU to CPU hand-off latency (ns)"
set xlabel "CPU"
set ylabel "CPU"
set xtics 1
set ytics 1
$latency << EOD
CPU    0    1    2    3    4    5
  0    0  122  116  120  122  119
  1  122    0  121   10   30   30
  2  116  121    0  119  120  118
  3  120   10  119    0   29   28
  4  122   30  120   29    0   27
  5  119   30  118   28   27    0
EOD
plot $latency matrix rowheaders columnheaders using 1:2:3 with image notitle
