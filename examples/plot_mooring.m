% plot_mooring.m -- one picture of the bundled example run.
%
% Reads examples/mooring.mat, the MAT-file that arrayor writes for the
% example results file with whole (static plus dynamic) values:
%
%   arrayor -in examples/mooring.dat -out examples/mooring.mat -totals
%
% and prints examples/mooring.png with three panels:
%   - the static shape of the line, horizontal "x" against the vertical "z"
%     (a depth in this run, since the MAT-file holds "depth": drawn downwards);
%   - the static tension "T" along the arc length "s";
%   - the time series of the tension "T_t" at the top output node against "t".
%
% Run it headless from the project root (examples/make_picture.sh does all):
%
%   octave --no-gui --quiet examples/plot_mooring.m

1;  % a script file, not a function file

% Legend text for part p of the line (row p of "br").
function name = part_name(p)
  if p == 1
    name = 'main line';
  else
    name = sprintf('branch %d', p - 1);
  end
end

here = fileparts(mfilename('fullpath'));
if isempty(here)
  here = 'examples';
end
matfile = fullfile(here, 'mooring.mat');
pngfile = fullfile(here, 'mooring.png');

% The gnuplot toolkit draws without a display; fall back on the default one.
warning('off', 'Octave:gnuplot-graphics');
warning('off', 'print:nogs');  % PNG goes through gnuplot's own cairo terminal
if any(strcmp(available_graphics_toolkits(), 'gnuplot'))
  graphics_toolkit('gnuplot');
end

r = load(matfile);

% "br" lists the first and last node of each part of the line: the main
% line first, then each branch.  Without it the line is one part.
if isfield(r, 'br')
  parts = r.br;
else
  parts = [1, numel(r.s)];
end

% The vertical coordinate is a depth when the run stores "depth".
is_depth = isfield(r, 'depth');

% The output node whose tension is plotted: the highest one on the main line
% (for a mooring, the one nearest the buoy, where the tension is largest).
[~, col] = max(r.nodes);
node = r.nodes(col);

colours = {[0 0.35 0.7], [0.85 0.33 0.1], [0.3 0.6 0.2], [0.5 0.2 0.6]};

% Font sizes are in points of the figure, which gnuplot scales to the picture.
set(0, 'defaultaxesfontsize', 7, 'defaulttextfontsize', 7);
f = figure('visible', 'off', 'position', [0 0 800 620]);

% 1. Static shape, depth downwards, with the surface and the sea bed.
axes('position', [0.10 0.11 0.37 0.81]);
hold on;
h = zeros(1, rows(parts) + 1);
for p = 1:rows(parts)
  k = parts(p, 1):parts(p, 2);
  h(p) = plot(r.x(k), r.z(k), '-o', 'color', colours{1 + mod(p - 1, 4)}, ...
              'markersize', 3, 'linewidth', 1.5);
end
h(end) = plot(r.x(node), r.z(node), 'kp', 'markersize', 9, 'markerfacecolor', 'k');
span = [min(r.x), max(r.x)];
if is_depth
  plot(span, [0 0], '--', 'color', [0.4 0.6 0.9]);
  plot(span, [r.depth r.depth], '-', 'color', [0.5 0.4 0.3], 'linewidth', 2);
end
hold off;
grid on;
xlabel('x (m)');
if is_depth
  set(gca, 'ydir', 'reverse');
  ylabel('depth z (m)');
  ylim([-5, r.depth + 5]);
  title(sprintf('Static shape, water depth %g m', r.depth));
else
  ylabel('z (m)');
  title('Static shape');
end
names = arrayfun(@part_name, 1:rows(parts), 'uniformoutput', false);
legend(h, [names, {sprintf('output node %d', node)}], 'location', 'northwest');

% 2. Static tension along the arc length (each part from its own start).
axes('position', [0.59 0.61 0.38 0.31]);
hold on;
for p = 1:rows(parts)
  k = parts(p, 1):parts(p, 2);
  plot(r.s(k), r.T(k) / 1000, '-', 'color', colours{1 + mod(p - 1, 4)}, ...
       'linewidth', 1.5);
end
hold off;
grid on;
xlabel('arc length s (m)');
ylabel('T (kN)');
title('Static tension');
legend(names, 'location', 'east');

% 3. Tension at one output node over time.
axes('position', [0.59 0.11 0.38 0.31]);
plot(r.t, r.T_t(:, col) / 1000, '-', 'color', colours{1}, 'linewidth', 1.5);
grid on;
xlabel('time t (s)');
ylabel('T (kN)');
title(sprintf('Tension at node %d', node));

print(f, pngfile, '-dpngcairo', '-S800,620');
printf('wrote %s\n', pngfile);
