// The reveal screen: a new account's number, shown once.

let revealed = null;

function showReveal(result) {
  revealed = result;
  hide($('login'));
  show($('reveal'));
  showAccountNumber($('reveal-number'), result && result.accountNumber != null ? String(result.accountNumber) : '');
  $('ack-saved').checked = false;
  $('reveal-continue').disabled = true;
}

// The number in groups that never break inside: a line ends only after a
// dash. The text stays the number exactly as given.
function showAccountNumber(box, number) {
  const parts = number.split('-');
  box.replaceChildren();
  parts.forEach((part, i) => {
    const last = i === parts.length - 1;
    box.appendChild(el('span', 'number-group', last ? part : part + '-'));
    if (!last) box.appendChild(document.createElement('wbr'));
  });
}

function continueFromReveal() {
  if (!revealed) return;
  const result = revealed;
  revealed = null;
  $('reveal-number').textContent = '';
  hide($('reveal'));
  enterApp(result);
}
