// The live view: reads the server's stream (/events) and keeps the table
// and the server's state up to date. Names and values are bytes from any
// client of the server: they are only ever set as text (textContent),
// never as markup.
"use strict";

(() => {
  const kPoints = 60; // as many as the server keeps per name
  const tbody = document.querySelector("#names tbody");
  const filter = document.getElementById("filter");
  const shown = document.getElementById("shown");
  const empty = document.getElementById("empty");
  const link = document.getElementById("link");
  const rows = new Map(); // name -> what its row shows
  const sorted = []; // names in code-unit order, as their rows are

  function text(element, value) {
    if (element.textContent !== value) element.textContent = value;
  }

  function matches(name) {
    const wanted = filter.value.trim().toLowerCase();
    return wanted === "" || name.toLowerCase().includes(wanted);
  }

  function countShown() {
    let visible = 0;
    for (const entry of rows.values()) if (!entry.row.hidden) visible++;
    text(shown, rows.size === 0 ? "" : `${visible} of ${rows.size} names shown`);
    empty.hidden = rows.size !== 0;
  }

  function makeRow(name) {
    const row = document.createElement("tr");
    const nameCell = document.createElement("th");
    nameCell.scope = "row";
    nameCell.textContent = name;
    const cells = {};
    for (const key of ["value", "chart", "sender", "time", "rate"]) cells[key] = document.createElement("td");
    cells.rate.className = "number";
    const time = document.createElement("time");
    cells.time.append(time);
    row.append(nameCell, cells.value, cells.chart, cells.sender, cells.time, cells.rate);
    const entry = { row, cells, time, canvas: null, points: [] };
    // In order, so that a reader finds a name where expected.
    let low = 0;
    let high = sorted.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (sorted[middle] < name) low = middle + 1;
      else high = middle;
    }
    tbody.insertBefore(row, low < sorted.length ? rows.get(sorted[low]).row : null);
    sorted.splice(low, 0, name);
    row.hidden = !matches(name);
    rows.set(name, entry);
    return entry;
  }

  function drawChart(entry) {
    if (entry.points.length === 0) return;
    if (entry.canvas === null) {
      entry.canvas = document.createElement("canvas");
      entry.canvas.setAttribute("role", "img");
      entry.cells.chart.append(entry.canvas);
    }
    const canvas = entry.canvas;
    const width = 120;
    const height = 28;
    const ratio = window.devicePixelRatio || 1;
    canvas.width = width * ratio;
    canvas.height = height * ratio;
    canvas.style.width = `${width}px`;
    canvas.style.height = `${height}px`;
    const values = entry.points.map((point) => point[1]);
    const low = Math.min(...values);
    const high = Math.max(...values);
    const first = entry.points[0][0];
    const span = entry.points[entry.points.length - 1][0] - first;
    const context = canvas.getContext("2d");
    context.scale(ratio, ratio);
    context.strokeStyle = getComputedStyle(document.documentElement).getPropertyValue("--chart") || "#1f6feb";
    context.lineWidth = 1.5;
    context.beginPath();
    entry.points.forEach(([time, value], i) => {
      const x = span > 0 ? 2 + ((time - first) / span) * (width - 4) : width - 2;
      const y = high > low ? height - 2 - ((value - low) / (high - low)) * (height - 4) : height / 2;
      if (i === 0) context.moveTo(x, y);
      else context.lineTo(x, y);
    });
    if (entry.points.length === 1) context.arc(width - 2, height / 2, 1.5, 0, 2 * Math.PI);
    context.stroke();
    const count = entry.points.length;
    canvas.setAttribute(
      "aria-label",
      count === 1
        ? `1 value: ${values[0]}`
        : `${count} recent values, from ${low} to ${high}, newest ${values[count - 1]}`,
    );
  }

  function update(state) {
    const entry = rows.get(state.name) || makeRow(state.name);
    text(entry.cells.value, state.value);
    text(entry.cells.sender, state.sender);
    const when = new Date(state.time);
    entry.time.dateTime = when.toISOString();
    text(entry.time, when.toLocaleTimeString());
    text(entry.cells.rate, state.rate.toFixed(1));
    // The whole recent series, or the points since the last event.
    if (state.allPoints) entry.points = state.points.slice();
    else entry.points.push(...state.points);
    if (entry.points.length > kPoints) entry.points.splice(0, entry.points.length - kPoints);
    if (state.points.length > 0) drawChart(entry);
  }

  function showServer(state) {
    for (const key of [
      "connections",
      "subscriptions",
      "subscribedNames",
      "recordsInPerSecond",
      "recordsOutPerSecond",
      "conflatedSubscribers",
      "threads",
    ]) {
      if (key in state) text(document.getElementById(key), String(state[key]));
    }
    text(document.getElementById("federation"), { off: "not federated", up: "up", down: "down" }[state.federation]);
    text(document.getElementById("mqtt"), { off: "not bridged", up: "up", down: "down" }[state.mqtt]);
    let names = `${state.names} (at most ${state.nameLimit})`;
    if (state.publishesNotShown > 0) names += `; ${state.publishesNotShown} publishes of further names not shown`;
    text(document.getElementById("names-shown"), names);
    text(document.getElementById("watchers"), `${state.watchers} of at most ${state.watcherLimit}`);
  }

  function setLink(className, message) {
    link.className = className;
    text(link, message);
  }

  filter.addEventListener("input", () => {
    for (const [name, entry] of rows) entry.row.hidden = !matches(name);
    countShown();
  });

  const source = new EventSource("/events");
  // After a reconnection the server sends every name again, all its points included.
  source.addEventListener("open", () => setLink("live", "Live: updates as they come"));
  source.addEventListener("error", () => {
    if (source.readyState === EventSource.CLOSED) setLink("lost", "Disconnected: reload the page to try again");
    else setLink("lost", "Connection lost; reconnecting…");
  });
  source.addEventListener("names", (event) => {
    const before = rows.size;
    for (const state of JSON.parse(event.data)) update(state);
    if (rows.size !== before) countShown();
  });
  source.addEventListener("server", (event) => showServer(JSON.parse(event.data)));
  countShown();
})();
